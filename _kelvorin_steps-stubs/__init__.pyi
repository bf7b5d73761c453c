"""Types of the command's private extension _kelvorin_steps."""

from typing import Any, Callable

def namespace() -> dict[str, Any]:
    """A new namespace laid out as kelvorin's, with every body bound to it: rotate_image,
    rotate_xml, rotate_dataset, rotate_step, rotation_frame."""

def function(name: str, globals: dict[str, Any]) -> Callable[..., Any]:
    """A new function object of the body `name` that reads `globals`."""
