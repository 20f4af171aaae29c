// The failures that the conversion raises itself. Each carries a message meant for the user;
// what() returns it unchanged. Failures of the file system (std::filesystem::filesystem_error)
// and of OpenCV (cv::Exception) are not wrapped: they reach the caller with their own text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace cliptile {

class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value the conversion cannot work with, such as an unsupported file suffix.
class BadValueError : public Failure {
  public:
    using Failure::Failure;
};

// A file the conversion needs is not there.
class MissingFileError : public Failure {
  public:
    using Failure::Failure;
};

// The conversion could not go on, such as a video that cannot be decoded or a range without frames.
class RuntimeFailure : public Failure {
  public:
    using Failure::Failure;
};

// The run was stopped on request (ConversionPipeline's stop token) before it ended. Its message
// is the log line "转换已取消".
class CancelledError : public Failure {
  public:
    CancelledError() : Failure("转换已取消") {}
};

// The file system's failure for `path`, with the operating system's text for `errno_value`,
// as std::filesystem reports its own failures.
std::filesystem::filesystem_error file_system_error(const std::string& what,
                                                    const std::filesystem::path& path,
                                                    int errno_value);

}  // namespace cliptile
