// The floor for the dataset benchmark: the same per-output work as kelvorin.rotate_dataset, done
// straight on OpenCV's C++ API with no interpreter in between.
//
//   floor IN_DIR OUT_DIR STEP
//
// For every Annotations/*.xml of IN_DIR and every angle 0, STEP, 2*STEP, ... below 360 it writes
// OUT_DIR/JPEGImages/{stem}_{angle}.jpg and OUT_DIR/Annotations/{stem}_{angle}.xml: byte copies at
// 0, otherwise the image decoded, warped with Lanczos onto the enlarged canvas and encoded with
// OpenCV's default JPEG quality, and the annotation's boxes, size and file name rewritten. Every
// output goes to a hidden temporary file first and is renamed into place, an angle is skipped only
// when both outputs exist, and one progress line is printed per output, as the module does. STEP is
// whole degrees. The time spent on the walk (not on process start-up) goes to stderr as
// "elapsed SECONDS".
//
// The annotation is handled as text: the benchmark's annotations are ElementTree's own output, so
// replacing the numbers and adding the attribute gives the bytes ElementTree would write.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Frame {
  double nw, nh;
  cv::Mat rot_mat; // 2 x 3, CV_64F
};

// The enlarged canvas and the matrix onto it, with the module's arithmetic: the sine pairs with
// the height in the width, the matrix turns about the canvas centre (passed in single precision,
// as the Python binding passes it), and the source centre is moved onto the canvas centre.
Frame rotation_frame(int w, int h, double angle) {
  const double rangle = angle * (M_PI / 180.0);
  const double nw = std::abs(std::sin(rangle) * h) + std::abs(std::cos(rangle) * w);
  const double nh = std::abs(std::cos(rangle) * h) + std::abs(std::sin(rangle) * w);
  cv::Mat m = cv::getRotationMatrix2D(
      cv::Point2f(static_cast<float>(nw * 0.5), static_cast<float>(nh * 0.5)), angle, 1.0);
  const double dx = (nw - w) * 0.5, dy = (nh - h) * 0.5;
  const double move_x = m.at<double>(0, 0) * dx + m.at<double>(0, 1) * dy + m.at<double>(0, 2) * 0.0;
  const double move_y = m.at<double>(1, 0) * dx + m.at<double>(1, 1) * dy + m.at<double>(1, 2) * 0.0;
  m.at<double>(0, 2) += move_x;
  m.at<double>(1, 2) += move_y;
  return {nw, nh, m};
}

// The upright rectangle (x, y, w, h) enclosing the turned midpoints of the box's edges, the
// coordinates truncated to whole pixels.
cv::Rect rotate_box(const Frame &f, double xmin, double ymin, double xmax, double ymax) {
  const cv::Mat &m = f.rot_mat;
  auto turn = [&m](double x, double y) {
    return cv::Point(
        static_cast<int>(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2) * 1.0),
        static_cast<int>(m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2) * 1.0));
  };
  const std::vector<cv::Point> points{
      turn((xmin + xmax) / 2, ymin), turn(xmax, (ymin + ymax) / 2),
      turn((xmin + xmax) / 2, ymax), turn(xmin, (ymin + ymax) / 2)};
  return cv::boundingRect(points);
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

// Replaces the text of the first <tag>...</tag> at or after `from` and before `until`; returns the
// position after the closing tag, or npos when there is none.
size_t replace_text(std::string &doc, const std::string &tag, const std::string &text, size_t from,
                    size_t until = std::string::npos) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t start = doc.find(open, from);
  if (start == std::string::npos || start >= until)
    return std::string::npos;
  start += open.size();
  const size_t end = doc.find(close, start);
  if (end == std::string::npos)
    throw std::runtime_error("unclosed <" + tag + ">");
  doc.replace(start, end - start, text);
  return start + text.size() + close.size();
}

double read_number(const std::string &doc, const std::string &tag, size_t from, size_t until) {
  const std::string open = "<" + tag + ">";
  const size_t start = doc.find(open, from);
  if (start == std::string::npos || start >= until)
    throw std::runtime_error("bndbox without <" + tag + ">");
  return std::strtod(doc.c_str() + start + open.size(), nullptr);
}

// Every bndbox rewritten to its turned rectangle and marked updated="yes"; the root's size and
// file name set to those of the rotated image.
std::string rewrite_annotation(std::string doc, const Frame &frame, int width, int height,
                               const std::string &image_name) {
  static const std::string open = "<bndbox>", close = "</bndbox>";
  static const std::string marked = "<bndbox updated=\"yes\">";
  for (size_t pos = doc.find(open); pos != std::string::npos; pos = doc.find(open, pos)) {
    size_t end = doc.find(close, pos);
    if (end == std::string::npos)
      throw std::runtime_error("unclosed <bndbox>");
    const double xmin = read_number(doc, "xmin", pos, end), ymin = read_number(doc, "ymin", pos, end),
                 xmax = read_number(doc, "xmax", pos, end), ymax = read_number(doc, "ymax", pos, end);
    const cv::Rect r = rotate_box(frame, xmin, ymin, xmax, ymax);
    doc.replace(pos, open.size(), marked);
    size_t at = pos + marked.size();
    at = replace_text(doc, "xmin", std::to_string(r.x), at);
    at = replace_text(doc, "ymin", std::to_string(r.y), at);
    at = replace_text(doc, "xmax", std::to_string(r.x + r.width), at);
    at = replace_text(doc, "ymax", std::to_string(r.y + r.height), at);
    pos = at;
  }
  const size_t size = doc.find("<size>");
  if (size != std::string::npos) {
    const size_t size_end = doc.find("</size>", size);
    replace_text(doc, "width", std::to_string(width), size, size_end);
    replace_text(doc, "height", std::to_string(height), size, doc.find("</size>", size));
  }
  replace_text(doc, "filename", image_name, 0);
  return doc;
}

void copy_into_place(const fs::path &source, const fs::path &temporary, const fs::path &final_path) {
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, final_path);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN_DIR OUT_DIR STEP\n", argv[0]);
    return 2;
  }
  const fs::path in_dir = argv[1], out_dir = argv[2];
  const int step = std::atoi(argv[3]);
  if (step <= 0) {
    std::fprintf(stderr, "STEP must be a whole number of degrees greater than 0\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    const fs::path jpg_in_dir = in_dir / "JPEGImages", xml_in_dir = in_dir / "Annotations";
    const fs::path jpg_out_dir = out_dir / "JPEGImages", xml_out_dir = out_dir / "Annotations";
    fs::create_directories(jpg_out_dir);
    fs::create_directories(xml_out_dir);

    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(xml_in_dir))
      names.push_back(entry.path().stem().string());
    const size_t num = names.size();

    for (size_t i = 0; i < num; ++i) {
      const std::string &name = names[i];
      const fs::path jpg_in_file = jpg_in_dir / (name + ".jpg");
      const fs::path xml_in_file = xml_in_dir / (name + ".xml");
      for (int angle = 0; angle < 360; angle += step) {
        const std::string out_stem = name + "_" + std::to_string(angle);
        const std::string jpg_out_name = out_stem + ".jpg";
        const fs::path jpg_out_file = jpg_out_dir / jpg_out_name;
        const fs::path xml_out_file = xml_out_dir / (out_stem + ".xml");
        if (fs::exists(jpg_out_file) && fs::exists(xml_out_file)) {
          std::printf("%zu/%zu %s: file exist!\n", i + 1, num, out_stem.c_str());
          continue;
        }
        const fs::path jpg_tmp = jpg_out_dir / ("." + out_stem + ".tmp.jpg");
        const fs::path xml_tmp = xml_out_dir / ("." + out_stem + ".tmp.xml");
        if (angle == 0) {
          copy_into_place(jpg_in_file, jpg_tmp, jpg_out_file);
          copy_into_place(xml_in_file, xml_tmp, xml_out_file);
        } else {
          const cv::Mat img = cv::imread(jpg_in_file.string());
          if (img.empty())
            throw std::runtime_error("cannot decode " + jpg_in_file.string());
          const Frame frame = rotation_frame(img.cols, img.rows, angle);
          cv::Mat rotated;
          cv::warpAffine(img, rotated, frame.rot_mat,
                         cv::Size(static_cast<int>(std::ceil(frame.nw)),
                                  static_cast<int>(std::ceil(frame.nh))),
                         cv::INTER_LANCZOS4);
          if (!cv::imwrite(jpg_tmp.string(), rotated))
            throw std::runtime_error("could not write image " + jpg_out_file.string());
          fs::rename(jpg_tmp, jpg_out_file);
          write_file(xml_tmp, rewrite_annotation(read_file(xml_in_file), frame, rotated.cols,
                                                 rotated.rows, jpg_out_name));
          fs::rename(xml_tmp, xml_out_file);
        }
        std::printf("%zu/%zu %s\n", i + 1, num, out_stem.c_str());
      }
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "floor: %s\n", e.what());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  std::fflush(stdout);
  std::fprintf(stderr, "elapsed %.6f\n", elapsed.count());
  return 0;
}
