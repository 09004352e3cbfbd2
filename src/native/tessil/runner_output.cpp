#include "tessil/runner_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace tessil::runner {

namespace {

// ---------------------------------------------------------------------------------------------
// The JSON text

// A copy of `value` that strict JSON readers accept: non-finite numbers become None, numpy
// scalars and arrays become plain numbers and lists.
py::object json_ready(const py::object& value) {
    py::object np = global("np");
    if (PyFloat_Check(value.ptr())) {
        const double v = value.cast<double>();
        return std::isfinite(v) ? value : py::object(py::none());
    }
    if (py::isinstance(value, np.attr("generic")) || py::isinstance(value, np.attr("ndarray"))) {
        return json_ready(value.attr("tolist")());
    }
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            out[item.first] = json_ready(py::reinterpret_borrow<py::object>(item.second));
        }
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (auto item : value) out.append(json_ready(py::reinterpret_borrow<py::object>(item)));
        return out;
    }
    return value;
}

// Writes the JSON text of `value` to the open `file` and closes it.
void dump_and_close(const py::object& file, const py::object& value) {
    try {
        py::module_::import("json").attr("dump")(json_ready(value), file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// What a plain open(path, "w") does: the file is truncated, then written.
void write_in_place(const py::object& path, const py::object& value) {
    dump_and_close(builtin("open")(path, "w"), value);
}

// ---------------------------------------------------------------------------------------------
// Errors

// The OSError of `error` (an errno value), naming `path`: the caller's output name, not the
// temporary file or the link's target that the failed call was given.
[[noreturn]] void raise_os_error(int error, const py::object& path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Removal of temporary files when SIGTERM ends the process

// SIGTERM at its default action ends the process without unwinding, so the files of writes in
// progress are removed by a signal handler, which then lets the signal end the process as it
// would have.  The handler is installed while any write is in progress, and only where SIGTERM
// has its default action: a program's own handler (a Python one raises in the writing thread, and
// the write removes its file as on any exception) and an ignored SIGTERM are left alone.
namespace on_termination {

constexpr std::size_t kSlots = 16;
constexpr std::size_t kPathBytes = 4096;

struct Slot {
    std::atomic<bool> armed{false};
    char path[kPathBytes];
};

std::array<Slot, kSlots> slots;
std::array<bool, kSlots> taken{};  // under `mutex`
std::size_t in_use = 0;            // under `mutex`
std::atomic<pid_t> owner{0};       // a forked child must not remove its parent's files
struct sigaction previous;         // under `mutex`
std::mutex mutex;

extern "C" void remove_and_end(int signum) {
    const int saved = errno;
    if (getpid() == owner.load(std::memory_order_acquire)) {
        for (Slot& slot : slots) {
            if (slot.armed.load(std::memory_order_acquire)) unlink(slot.path);
        }
    }
    // SA_RESETHAND restored the default action on entry: the signal ends the process once this
    // handler returns.
    ::raise(signum);
    errno = saved;
}

bool has_default_action(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

bool install() {
    struct sigaction current;
    if (sigaction(SIGTERM, nullptr, &current) != 0 || !has_default_action(current)) return false;
    struct sigaction ours{};
    ours.sa_handler = remove_and_end;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESETHAND;
    owner.store(getpid(), std::memory_order_release);
    return sigaction(SIGTERM, &ours, &previous) == 0;
}

void uninstall() {
    struct sigaction current;
    if (sigaction(SIGTERM, nullptr, &current) != 0) return;
    // Put back only our own handler: another may have been set since.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == remove_and_end) {
        sigaction(SIGTERM, &previous, nullptr);
    }
}

// Marks `path` for removal should SIGTERM end the process, for as long as it lives.
class Removal {
   public:
    explicit Removal(const std::string& path) {
        if (path.size() >= kPathBytes) return;
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t i = 0;
        while (i < kSlots && taken[i]) ++i;
        if (i == kSlots) return;
        if (in_use == 0 && !install()) return;
        taken[i] = true;
        ++in_use;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].armed.store(true, std::memory_order_release);
        slot_ = static_cast<int>(i);
    }
    ~Removal() {
        if (slot_ < 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        slots[slot_].armed.store(false, std::memory_order_release);
        taken[slot_] = false;
        if (--in_use == 0) uninstall();
    }
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;

   private:
    int slot_ = -1;
};

}  // namespace on_termination

// ---------------------------------------------------------------------------------------------
// Paths

// Where a symbolic link finally points (the link itself stays), or `path` itself.
py::object final_target(const py::object& path) {
    py::object os_path = py::module_::import("os.path");
    return is_true(os_path.attr("islink")(path)) ? os_path.attr("realpath")(path) : path;
}

std::string file_system_bytes(const py::object& path) {
    return py::bytes(py::module_::import("os").attr("fsencode")(path));
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string folder(on_termination::kPathBytes, '\0');
    if (getcwd(folder.data(), folder.size()) == nullptr) return path;
    folder.resize(std::strlen(folder.c_str()));
    return folder + "/" + path;
}

// A new name beside `target`: ".<name>.<32 hex digits>.tmp", with <name> cut (at a character's
// start) so that the whole stays within the folder's limit on name length.
std::string temporary_beside(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    const std::string token = py::str(py::module_::import("uuid").attr("uuid4")().attr("hex"));
    const std::size_t added = token.size() + 6;  // ".", ".", ".tmp"
    const auto most = static_cast<std::size_t>(limit);
    if (name.size() + added > most) {
        std::size_t keep = most > added ? most - added : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    return folder + "." + name + "." + token + ".tmp";
}

// ---------------------------------------------------------------------------------------------
// The write by rename

// Errors of making a file beside the target that a write in place may not meet.
bool write_in_place_instead(int error) {
    return error == EACCES || error == EPERM || error == ENAMETOOLONG || error == EROFS;
}

// A new file beside the target, open for writing, made as the target's equal (or as a plain open
// makes a new file) before anything is written, and removed again unless it is put in place.
class Replacement {
   public:
    // `existing` is the target's status, or nothing for a new file.
    Replacement(const std::string& target, const std::optional<struct stat>& existing)
        : path_(temporary_beside(target)), removal_(absolute(path_)) {
        const mode_t mode = existing ? existing->st_mode & 0777 : 0666;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ < 0) {
            error_ = errno;
            path_.clear();  // not ours to remove
            return;
        }
        if (existing && !made_equal(*existing)) discard();
    }
    ~Replacement() { discard(); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool made() const { return fd_ >= 0; }
    // Why the file could not be made, as an errno value.
    int error() const { return error_; }

    // Writes the JSON text of `value` and puts the file in place of `target`.
    void write_over(const std::string& target, const py::object& path, const py::object& value) {
        const int fd = release_descriptor();
        py::object file;
        try {
            file = builtin("open")(fd, "w");
        } catch (...) {
            ::close(fd);
            throw;
        }
        dump_and_close(file, value);
        if (::rename(path_.c_str(), target.c_str()) != 0) raise_os_error(errno, path);
        path_.clear();
    }

   private:
    // The target's owner, group and permission bits, in that order (a change of owner clears the
    // set-user-ID bit).  False when the caller cannot give them.
    bool made_equal(const struct stat& target) {
        struct stat own;
        if (fstat(fd_, &own) != 0) {
            error_ = errno;
            return false;
        }
        if (own.st_uid != target.st_uid || own.st_gid != target.st_gid) {
            const uid_t uid = own.st_uid == target.st_uid ? static_cast<uid_t>(-1) : target.st_uid;
            const gid_t gid = own.st_gid == target.st_gid ? static_cast<gid_t>(-1) : target.st_gid;
            if (fchown(fd_, uid, gid) != 0) {
                error_ = errno;
                return false;
            }
        }
        if (fchmod(fd_, target.st_mode & 07777) != 0) {
            error_ = errno;
            return false;
        }
        return true;
    }

    int release_descriptor() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void discard() {
        if (fd_ >= 0) ::close(release_descriptor());
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

    std::string path_;
    on_termination::Removal removal_;
    int fd_ = -1;
    int error_ = 0;
};

// Refuses a file the caller may not write, as opening it for writing would, without changing it.
void check_writable(const std::string& target, const py::object& path) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) raise_os_error(errno, path);
    ::close(fd);
}

}  // namespace

void write_json(const py::object& path, const py::object& value) {
    const std::string target = file_system_bytes(final_target(path));
    std::optional<struct stat> existing;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        existing = st;
    } else if (errno != ENOENT) {
        return write_in_place(path, value);  // a loop of links, say: the plain open reports it
    }
    if (existing) {
        // A pipe, a device or a folder is written in place, and fails as such a write fails.
        if (!S_ISREG(existing->st_mode)) return write_in_place(path, value);
        check_writable(target, path);
        // Replacing the file would cut it from its other names.
        if (existing->st_nlink > 1) return write_in_place(path, value);
    }
    {
        Replacement replacement(target, existing);
        if (replacement.made()) return replacement.write_over(target, path, value);
        if (!write_in_place_instead(replacement.error())) {
            raise_os_error(replacement.error(), path);
        }
    }
    write_in_place(path, value);
}

}  // namespace tessil::runner
