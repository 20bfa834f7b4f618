// What the transcript reader asks of the platform: reading a session file
// from start to end while the agent may still append to it, and a file's
// modification time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvanel::transcript_platform {

// A file opened for one front-to-back read. Other processes may keep
// writing to it (and even rename or delete it) meanwhile.
class SequentialFile {
public:
    SequentialFile() = default;
    ~SequentialFile() { close(); }
    SequentialFile(SequentialFile&& other) noexcept : native_(other.native_) { other.native_ = invalid; }
    SequentialFile& operator=(SequentialFile&& other) noexcept {
        if (this != &other) {
            close();
            native_ = other.native_;
            other.native_ = invalid;
        }
        return *this;
    }
    SequentialFile(const SequentialFile&) = delete;
    SequentialFile& operator=(const SequentialFile&) = delete;

    // Opens the file; the error is the system's text.
    static Expected<SequentialFile, std::string> open(std::string_view path);
    // Up to `size` bytes; 0 at the end of the file. The error is the system's text.
    Expected<std::size_t, std::string> read(char* buffer, std::size_t size);

private:
    static constexpr std::intptr_t invalid = -1;
    explicit SequentialFile(std::intptr_t native) : native_(native) {}
    void close();

    std::intptr_t native_ = invalid;
};

// Seconds since 1970 with the fraction kept; 0 when the time cannot be read
// or lies before 1970.
double file_modified_seconds(std::string_view path);

}  // namespace quorvanel::transcript_platform
