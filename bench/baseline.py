"""Dataset rotation written in plain Python 3 on cv2 and NumPy: the program a user would write
instead of importing kelvorin.

It makes the same calls in the same order and writes the same tree as kelvorin.rotate_dataset
(temporary file then atomic rename for every output, skip only when both outputs exist, a failed
image write raised, the rotated annotation's size and file name updated), so that the benchmarks
compare equal work.
"""

import math
import os
import shutil
import xml.etree.ElementTree as ET

import cv2
import numpy as np


def rotation_frame(w, h, angle, scale=1.0):
    """Canvas width and height that hold the turned picture, and the matrix onto that canvas."""
    rangle = np.deg2rad(angle)
    nw = (abs(np.sin(rangle) * h) + abs(np.cos(rangle) * w)) * scale
    nh = (abs(np.cos(rangle) * h) + abs(np.sin(rangle) * w)) * scale
    # Turn about the canvas centre, then move the source centre onto it.
    rot_mat = cv2.getRotationMatrix2D((nw * 0.5, nh * 0.5), angle, scale)
    rot_move = np.dot(rot_mat, np.array([(nw - w) * 0.5, (nh - h) * 0.5, 0]))
    rot_mat[0, 2] += rot_move[0]
    rot_mat[1, 2] += rot_move[1]
    return nw, nh, rot_mat


def rotate_image(src, angle, scale=1.0):
    h, w, _ = np.shape(src)
    nw, nh, rot_mat = rotation_frame(w, h, angle, scale)
    size = (int(math.ceil(nw)), int(math.ceil(nh)))
    return cv2.warpAffine(src, rot_mat, size, flags=cv2.INTER_LANCZOS4), nw, nh


def rotate_xml(src, xmin, ymin, xmax, ymax, angle, scale=1.0):
    """The upright rectangle (x, y, w, h) enclosing the turned midpoints of the box's edges."""
    w = src.shape[1]
    h = src.shape[0]
    nw, nh, rot_mat = rotation_frame(w, h, angle, scale)
    point1 = np.dot(rot_mat, np.array([(xmin + xmax) / 2, ymin, 1]))
    point2 = np.dot(rot_mat, np.array([xmax, (ymin + ymax) / 2, 1]))
    point3 = np.dot(rot_mat, np.array([(xmin + xmax) / 2, ymax, 1]))
    point4 = np.dot(rot_mat, np.array([xmin, (ymin + ymax) / 2, 1]))
    concat = np.vstack((point1, point2, point3, point4)).astype(np.int32)
    c = np.array([[concat[0]], [concat[1]], [concat[2]], [concat[3]]])
    rx, ry, rw, rh = cv2.boundingRect(c)
    return rx, ry, rw, rh


def rewrite_annotation(xml_in_file, xml_out_file, img, angle, width, height, image_name):
    tree = ET.parse(xml_in_file)
    root = tree.getroot()
    for box in root.iter("bndbox"):
        xmin = float(box.find("xmin").text)
        ymin = float(box.find("ymin").text)
        xmax = float(box.find("xmax").text)
        ymax = float(box.find("ymax").text)
        x, y, w, h = rotate_xml(img, xmin, ymin, xmax, ymax, float(angle))
        box.find("xmin").text = str(x)
        box.find("ymin").text = str(y)
        box.find("xmax").text = str(x + w)
        box.find("ymax").text = str(y + h)
        box.set("updated", "yes")
    # The annotation now describes the rotated image.
    for path, value in (("size/width", width), ("size/height", height), ("filename", image_name)):
        element = root.find(path)
        if element is not None:
            element.text = str(value)
    tree.write(xml_out_file)


def rotate_dataset(in_dir, out_dir, interval_angle, names=None):
    if not interval_angle > 0:
        raise ValueError("interval_angle must be greater than 0")
    jpg_in_dir = os.path.join(in_dir, "JPEGImages")
    xml_in_dir = os.path.join(in_dir, "Annotations")
    jpg_out_dir = os.path.join(out_dir, "JPEGImages")
    xml_out_dir = os.path.join(out_dir, "Annotations")
    os.makedirs(jpg_out_dir, exist_ok=True)
    os.makedirs(xml_out_dir, exist_ok=True)
    if names is None:
        names = os.listdir(xml_in_dir)
    num = len(names)
    for i, entry in enumerate(names, 1):
        name = os.path.splitext(entry)[0]
        angle = 0
        while angle < 360:
            jpg_out_name = f"{name}_{angle}.jpg"
            jpg_out_file = os.path.join(jpg_out_dir, jpg_out_name)
            xml_out_file = os.path.join(xml_out_dir, f"{name}_{angle}.xml")
            if os.path.exists(jpg_out_file) and os.path.exists(xml_out_file):
                print(f"{i}/{num} {name}_{angle}: file exist!")
                angle += interval_angle
                continue
            jpg_in_file = os.path.join(jpg_in_dir, name + ".jpg")
            xml_in_file = os.path.join(xml_in_dir, name + ".xml")
            # Written under a hidden name, renamed when complete.
            jpg_tmp = os.path.join(jpg_out_dir, f".{name}_{angle}.tmp.jpg")
            xml_tmp = os.path.join(xml_out_dir, f".{name}_{angle}.tmp.xml")
            if angle == 0:
                shutil.copy(jpg_in_file, jpg_tmp)
                os.replace(jpg_tmp, jpg_out_file)
                shutil.copy(xml_in_file, xml_tmp)
                os.replace(xml_tmp, xml_out_file)
            else:
                img = cv2.imread(jpg_in_file)
                rotated, _, _ = rotate_image(img, float(angle))
                if not cv2.imwrite(jpg_tmp, rotated):
                    raise OSError(f"could not write image {jpg_out_file!r}")
                os.replace(jpg_tmp, jpg_out_file)
                rewrite_annotation(xml_in_file, xml_tmp, img, angle,
                                   rotated.shape[1], rotated.shape[0], jpg_out_name)
                os.replace(xml_tmp, xml_out_file)
            print(f"{i}/{num} {name}_{angle}")
            angle += interval_angle
