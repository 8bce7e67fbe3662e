// SPDX-License-Identifier: MIT
// As root: a FUSE file system of the test's own with one file, "out",
// whose writes are never answered, and whose flushes (each close of a
// descriptor of it) are not answered either once the first write has
// come: a caller's file that never takes its output, nor lets go of it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class HeldFuseFile {
public:
    // Mounts it on directory (which must exist); Ok() says whether it is.
    explicit HeldFuseFile(const std::string &directory);
    // Ends the connection (every request held fails), then unmounts.
    ~HeldFuseFile();
    HeldFuseFile(const HeldFuseFile &) = delete;
    HeldFuseFile &operator=(const HeldFuseFile &) = delete;

    bool Ok() const { return mounted_; }
    // Why it could not be mounted.
    const std::string &Error() const { return error_; }
    std::string Path() const { return directory_ + "/out"; }
    // A descriptor of the file, open for writing; closed by the destructor
    // once the connection has ended.
    int OpenForWriting();
    // The writes that have come and were held.
    int HeldWrites() const { return held_writes_; }

private:
    void Serve();

    std::string directory_;
    std::string error_;
    int device_ = -1;
    int stop_[2] = {-1, -1};
    int opened_ = -1;
    bool mounted_ = false;
    std::atomic<int> held_writes_ = 0;
    std::thread server_;
};
