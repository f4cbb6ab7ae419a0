#pragma once

#include <unistd.h>

#include <utility>

namespace myfile {

// Owns a POSIX file descriptor and closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }

    // Closes the descriptor (if any); returns close's result (0 when there was none).
    int reset() {
        if (_fd < 0)
            return 0;
        return ::close(std::exchange(_fd, -1));
    }

  private:
    int _fd = -1;
};

}  // namespace myfile
