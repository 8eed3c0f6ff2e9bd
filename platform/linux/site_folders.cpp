#include "linux/site_folders.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "linux/glib_handles.h"
#include "linux/unique_fd.h"

namespace platform::linux_backend {

namespace {

UnwritableFolder failed(const std::string& folder, int error) {
    return {folder, std::strerror(error)};
}

}  // namespace

Result<SiteFolderPaths> site_folder_paths(const std::string& identifier) {
    if (identifier.empty() || identifier.front() == '.' ||
        identifier.find('/') != std::string::npos)
        return make_error(ErrorCode::InvalidArguments,
                          "application identifier \"" + identifier + "\" cannot name a folder");
    const auto below = [&identifier](const char* base, const char* sub) {
        return std::string(GText(g_build_filename(base, identifier.c_str(), sub, nullptr)).get());
    };
    return SiteFolderPaths{below(g_get_user_data_dir(), nullptr),
                           below(g_get_user_cache_dir(), nullptr),
                           below(g_get_user_runtime_dir(), "cache")};
}

std::optional<UnwritableFolder> probe_folder(const std::string& folder) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return failed(folder, errno);
    // Named after the process: a second launch probing at the same moment
    // has a file of its own.
    const std::string probe = folder + "/.write-probe-" + std::to_string(::getpid());
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return failed(folder, errno);
    int error = 0;
    static const std::array<char, kProbeBytes> kBytes{};
    for (std::size_t done = 0; done < kBytes.size() && !error;) {
        const ssize_t n = ::write(fd.get(), kBytes.data() + done, kBytes.size() - done);
        if (n >= 0)
            done += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            error = errno;
    }
    // Where the file system allocates late, a full disk shows only here.
    if (!error && ::fsync(fd.get()) != 0) error = errno;
    if (!error && ::close(fd.release()) != 0) error = errno;
    ::unlink(probe.c_str());
    if (error) return failed(folder, error);
    return std::nullopt;
}

ProbedFolders probe_site_folders(const SiteFolderPaths& paths) {
    ProbedFolders probed;
    probed.probe.data = probe_folder(paths.data);
    probed.probe.cache = probe_folder(paths.cache);
    if (probed.probe.cache) probed.spare_cache_usable = !probe_folder(paths.spare_cache);
    return probed;
}

DataFolderWatch::DataFolderWatch(std::string folder,
                                 std::function<void(UnwritableFolder)> unwritable)
    : folder_(std::move(folder)), unwritable_(std::move(unwritable)), thread_([this] { run(); }) {}

DataFolderWatch::~DataFolderWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
}

void DataFolderWatch::run() {
    std::unique_lock lock(mutex_);
    while (!stop_cv_.wait_for(lock, kDataFolderLookEvery, [this] { return stopping_; })) {
        lock.unlock();
        struct statvfs fs {};
        // A folder that went is made again by the probe, or reported.
        const bool look_closer =
            ::statvfs(folder_.c_str(), &fs) != 0 ||
            worth_probing(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                          (fs.f_flag & ST_RDONLY) != 0);
        if (look_closer) {
            if (auto problem = probe_folder(folder_)) {
                unwritable_(std::move(*problem));
                return;
            }
        }
        lock.lock();
    }
}

}  // namespace platform::linux_backend
