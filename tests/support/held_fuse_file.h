// SPDX-License-Identifier: MIT
// As root: a FUSE file system of the test's own with one file, "out",
// whose writes are never answered, and whose flushes (each close of a
// descriptor of it) are not answered either once the first write has
// come: a caller's file that never takes its output, nor lets go of it.
// The test process's own flushes are always answered, and the server is
// a process of its own that ends the file system once the test process
// has ended: a test that is killed leaves nothing waiting on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

class HeldFuseFile {
public:
    // Mounts it on directory (which must exist); Ok() says whether it is.
    explicit HeldFuseFile(const std::string &directory);
    // Ends the connection (every request held fails), then unmounts.
    ~HeldFuseFile();
    HeldFuseFile(const HeldFuseFile &) = delete;
    HeldFuseFile &operator=(const HeldFuseFile &) = delete;

    bool Ok() const { return server_ > 0; }
    // Why it could not be mounted.
    const std::string &Error() const { return error_; }
    std::string Path() const { return directory_ + "/out"; }
    // A descriptor of the file, open for writing; closed by the destructor
    // once the connection has ended.
    int OpenForWriting();
    // The writes that have come and were held.
    int HeldWrites() const { return held_writes_ == nullptr ? 0 : held_writes_->load(); }

private:
    std::string directory_;
    std::string error_;
    pid_t server_ = -1;
    int opened_ = -1;
    std::atomic<int> *held_writes_ = nullptr;  // shared with the server
};
