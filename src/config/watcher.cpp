/*
 * Watches one file by putting inotify on its directory, so a replacement by rename or a new file
 * is seen as well as writes in place. start resolves the path, opens an inotify descriptor and an
 * eventfd, then starts run on its own thread; the destructor signals the eventfd and joins before
 * closing both. The handler is called on that thread, and the file's real path is rechecked on
 * every event to notice a swapped symlink target. handler_ and watching_ are shared with callers
 * under mu_.
 */
#include "config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarvex::config {
namespace {

std::string realPathOf(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return {};
    return buf;
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::start(const std::string& path) {
    std::unique_ptr<FileWatcher> w(new FileWatcher());
    std::error_code ec;
    // lexically_normal does not follow symlinks, so file_ stays in the form that
    // directory-plus-event-name comparisons in run can match; realPath_ is empty when the file
    // does not yet exist.
    std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return fail(errorf("watch {}: {}", path, ec.message()));
    w->file_ = abs.string();
    w->dir_ = abs.parent_path().string();
    w->realPath_ = realPathOf(w->file_);
    w->inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->inotifyFd_ < 0) return fail(errorf("watch {}: {}", path, std::strerror(errno)));
    constexpr uint32_t mask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;
    if (::inotify_add_watch(w->inotifyFd_, w->dir_.c_str(), mask) < 0) {
        int err = errno;
        ::close(w->inotifyFd_);
        return fail(errorf("watch {}: {}", w->dir_, std::strerror(err)));
    }
    w->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stopFd_ < 0) {
        int err = errno;
        ::close(w->inotifyFd_);
        return fail(errorf("watch {}: {}", path, std::strerror(err)));
    }
    // Started last so run sees every field set; the raw pointer stays valid because the destructor
    // joins before the object is freed.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
}

// Waking the thread through the eventfd and joining first means run never polls a descriptor that
// has already been closed.
FileWatcher::~FileWatcher() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(inotifyFd_);
    ::close(stopFd_);
}

void FileWatcher::onChange(std::function<void()> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

bool FileWatcher::watching() const {
    std::lock_guard lock(mu_);
    return watching_;
}

// Ends when the eventfd is signalled, when poll fails with anything but EINTR, or when the file is
// deleted; only the last clears watching_.
void FileWatcher::run() {
    alignas(inotify_event) std::array<char, 16 * 1024> buf{};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{inotifyFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The stop request is checked before reading, so pending file events are discarded once
        // stopping begins.
        if (fds[1].revents != 0) return;
        ssize_t len = ::read(inotifyFd_, buf.data(), buf.size());
        if (len <= 0) continue;
        for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
            // Each record is a fixed header followed by ev->len bytes of padded name, so the next
            // one starts after both.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            const bool named = ev->len > 0 && (dir_.ends_with('/') ? dir_ : dir_ + "/") + ev->name == file_;
            const std::string current = realPathOf(file_);
            const bool moved = !current.empty() && current != realPath_;
            // A symlink swap triggers even on an event for another file in the directory; renaming
            // the file away without deleting it does not end the watch.
            if ((named && (ev->mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO)) != 0) || moved) {
                realPath_ = current;
                std::function<void()> handler;
                {
                    std::lock_guard lock(mu_);
                    // The handler is copied under the lock and called outside it, so a handler may
                    // call onChange or watching without deadlocking.
                    handler = handler_;
                }
                if (handler) handler();
            } else if (named && (ev->mask & IN_DELETE) != 0) {
                std::lock_guard lock(mu_);
                watching_ = false;
                return;
            }
        }
    }
}

}  // namespace tarvex::config
