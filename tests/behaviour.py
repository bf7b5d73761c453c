"""Behaviour tables that several test files drive: the binding errors and the unpacking rule.

Kept free of NumPy and OpenCV, so that the leak test worker under the debug interpreter uses the
same tables as the release tests.
"""

SIGNATURES = {
    # name: (parameters in order, number of required ones)
    "rotate_image": (("src", "angle", "scale"), 2),
    "rotate_xml": (("src", "xmin", "ymin", "xmax", "ymax", "angle", "scale"), 6),
    "rotate_dataset": (("in_dir", "out_dir", "interval_angle", "names"), 3),
}


class Keyword(str):
    """A str subclass used as a keyword."""


# Any source: binding fails before a body could look at it.
SRC = object()
LONG = "k" * 250

# (function, positional arguments, keyword arguments or None, TypeError message)
BINDING_ERRORS = [
    ("rotate_image", (SRC,), None,
     "rotate_image() takes at least 2 positional arguments (1 given)"),
    ("rotate_image", (), None,
     "rotate_image() takes at least 2 positional arguments (0 given)"),
    ("rotate_image", (SRC, 1, 2, 3), None,
     "rotate_image() takes at most 3 positional arguments (4 given)"),
    ("rotate_image", (), {"src": SRC, "scale": 2.0},
     "rotate_image() takes at least 2 positional arguments (1 given)"),
    ("rotate_xml", (SRC,), {"xmin": 1, "ymin": 2, "ymax": 4, "angle": 30},
     "rotate_xml() takes at least 6 positional arguments (3 given)"),
    ("rotate_xml", (SRC, 1, 2, 3, 4, 5, 6, 7), None,
     "rotate_xml() takes at most 7 positional arguments (8 given)"),
    ("rotate_dataset", ("a", "b"), None,
     "rotate_dataset() takes at least 3 positional arguments (2 given)"),
    ("rotate_dataset", ("a", "b", 1, None, 5), None,
     "rotate_dataset() takes at most 4 positional arguments (5 given)"),
    ("rotate_image", (SRC,), {"src": SRC},
     "rotate_image() takes at least 2 positional arguments (1 given)"),
    ("rotate_image", (SRC, 30), {"src": SRC},
     "rotate_image() got multiple values for keyword argument 'src'"),
    ("rotate_dataset", ("a", "b", 10, None), {"names": None},
     "rotate_dataset() got multiple values for keyword argument 'names'"),
    ("rotate_image", (SRC, 30), {"sacle": 2.0},
     "rotate_image() got an unexpected keyword argument 'sacle'"),
    ("rotate_image", (SRC, 30), {LONG: 2.0},
     f"rotate_image() got an unexpected keyword argument '{'k' * 200}'"),
    ("rotate_image", (SRC, 30), {"ßcale": 2.0},
     "rotate_image() got an unexpected keyword argument 'ßcale'"),
    ("rotate_image", (SRC, 30), {1: 2},
     "rotate_image() keywords must be strings"),
    ("rotate_image", (SRC, 30), {b"scale": 2},
     "rotate_image() keywords must be strings"),
    ("rotate_image", (SRC,), {},
     "rotate_image() takes at least 2 positional arguments (1 given)"),
    ("rotate_image", (SRC, 1, 2, 3), {"bogus": 1, 7: 8},
     "rotate_image() takes at most 3 positional arguments (4 given)"),
    # A missing required parameter wins over a faulty keyword.
    ("rotate_image", (SRC,), {"bogus": 1, 7: 8},
     "rotate_image() takes at least 2 positional arguments (1 given)"),
    # Among faulty keywords the first in dict order decides.
    ("rotate_image", (SRC, 30), {"bogus": 1, 7: 8},
     "rotate_image() got an unexpected keyword argument 'bogus'"),
    ("rotate_image", (SRC, 30), {7: 8, "bogus": 1},
     "rotate_image() keywords must be strings"),
    ("rotate_image", (SRC, 30), {"src": 1, "bogus": 1},
     "rotate_image() got multiple values for keyword argument 'src'"),
    # A keyword bound in the first pass is checked again with the rest.
    ("rotate_image", (SRC, 30), {"scale": 2.0, "bogus": 1},
     "rotate_image() got an unexpected keyword argument 'bogus'"),
    ("rotate_image", (SRC, 30, 2.0), {"scale": 2.0},
     "rotate_image() got multiple values for keyword argument 'scale'"),
    ("rotate_xml", (SRC, 1, 2, 3, 4, 5), {Keyword("ymin"): 1},
     "rotate_xml() got multiple values for keyword argument 'ymin'"),
    ("rotate_dataset", (), {"in_dir": "a", "out_dir": "b", "interval": 10},
     "rotate_dataset() takes at least 3 positional arguments (2 given)"),
]


# (items given, items expected, ValueError message): the rule wherever a result is unpacked into
# a fixed number of names, whatever the iterable.
UNPACKING = [
    (0, 2, "need more than 0 values to unpack"),
    (1, 2, "need more than 1 value to unpack"),
    (3, 2, "too many values to unpack (expected 2)"),
    (0, 3, "need more than 0 values to unpack"),
    (1, 3, "need more than 1 value to unpack"),
    (2, 3, "need more than 2 values to unpack"),
    (4, 3, "too many values to unpack (expected 3)"),
    (5, 3, "too many values to unpack (expected 3)"),
    (0, 4, "need more than 0 values to unpack"),
    (1, 4, "need more than 1 value to unpack"),
    (3, 4, "need more than 3 values to unpack"),
    (5, 4, "too many values to unpack (expected 4)"),
]
# An exact tuple or list is measured; anything else is iterated.
FORMS = ("tuple", "list", "iterator")


def unpacking(expected, forms=FORMS):
    """(form, items given, message) for every row of UNPACKING with that expected count."""
    return [(form, items, message) for items, count, message in UNPACKING if count == expected
            for form in forms]


def unpack_message(items, expected):
    """The message of unpacking `items` values into `expected` names."""
    (message,) = [m for n, count, m in UNPACKING if (n, count) == (items, expected)]
    return message


def made(form, items, taken=None):
    """`items` values 0, 1, ... as `form`; an iterator appends each value it gives to `taken`."""
    if form == "tuple":
        return tuple(range(items))
    if form == "list":
        return list(range(items))

    def values():
        for value in range(items):
            if taken is not None:
                taken.append(value)
            yield value

    return values()


def taken_by_unpacking(items, expected):
    """How many values unpacking takes from an iterator: one beyond `expected` at most, to see
    that there are too many."""
    return min(items, expected + 1)
