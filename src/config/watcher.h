// Watches one configuration file for changes with inotify, on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace tarvex::config {

// Calls the handler when the file is written or created anew, or when the path its name resolves
// to changes (a symlink swapped); a removal of the file ends the watch without a call.
class FileWatcher {
public:
    static Result<std::unique_ptr<FileWatcher>> start(const std::string& path);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Changes seen before a handler is set are ignored.
    void onChange(std::function<void()> handler);
    // True while the watch runs (false after the file was removed).
    bool watching() const;

private:
    FileWatcher() = default;
    void run();

    std::string file_;      // the file's cleaned absolute path
    std::string dir_;       // its directory, the watched one
    std::string realPath_;  // where the name resolved to last
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    mutable std::mutex mu_;
    std::function<void()> handler_;
    bool watching_ = true;
    std::thread thread_;
};

}  // namespace tarvex::config
