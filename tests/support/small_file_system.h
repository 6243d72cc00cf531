// A small file system of a test's own (a tmpfs, which root may mount) on a directory, to be filled
// up: what a program does when the file system under its files has no room left. Unmounted when
// the object goes; a test first ends the programs that still have files open in it, else the
// file system is only detached (it goes once they have closed them).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

class small_file_system {
  public:
    // Makes `directory` when it is missing and mounts a file system of `size` ("16m") on it;
    // error() says why not when it cannot (a test skips then).
    explicit small_file_system(const std::string& directory, const std::string& size = "16m")
        : directory_(directory) {
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            error_ = "cannot make " + directory + ": " + std::strerror(errno);
        } else if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            error_ = std::string("no tmpfs mount here: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~small_file_system() { unmount(); }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;

    const std::string& error() const { return error_; }

    // Writes the file `name` in it until the file system has no room left: false when it still
    // has some.
    bool fill(const std::string& name) const {
        const std::string path = directory_ + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        const std::vector<char> zeros(1 << 20);
        for (size_t size : {zeros.size(), (size_t)4096, (size_t)1}) {
            while (::write(fd, zeros.data(), size) > 0) {
            }
        }
        ::close(fd);
        struct statvfs fs{};
        return ::statvfs(directory_.c_str(), &fs) == 0 && fs.f_bavail == 0;
    }

    void unmount() {
        if (mounted_ && ::umount(directory_.c_str()) != 0) {
            ::umount2(directory_.c_str(), MNT_DETACH);
        }
        mounted_ = false;
    }

  private:
    std::string directory_;
    std::string error_;
    bool mounted_ = false;
};
