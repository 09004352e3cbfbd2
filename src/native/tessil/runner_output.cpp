#include "tessil/runner_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Writes the JSON text of `value` to the open `file`, hands it to `finish`, and closes it.
template <typename Finish>
void dump_and_close(const py::object& file, const py::object& value, Finish finish) {
    try {
        py::module_::import("json").attr("dump")(json_ready(value), file);
        finish(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

void dump_and_close(const py::object& file, const py::object& value) {
    dump_and_close(file, value, [](const py::object&) {});
}

// What a plain open(path, "w") does: the file is truncated, then written.
void write_in_place(const py::object& path, const py::object& value) {
    dump_and_close(builtin("open")(path, "w"), value);
}

// ---------------------------------------------------------------------------------------------
// Errors

// The OSError of `error` (an errno value), naming `path`: the caller's output name, not the
// temporary file or the link's target that the failed call was given.  A path object is named by
// its text, as open names it.
[[noreturn]] void raise_os_error(int error, const py::object& path) {
    py::object name = py::module_::import("os").attr("fspath")(path);
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Open descriptors

// A file descriptor, closed when it goes out of scope.
class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(release());
    }

   private:
    int fd_ = -1;
};

// fsync of the open `fd`, without the interpreter lock.  A file system that keeps nothing to
// flush (EINVAL) is no failure.  False, with errno set, on failure.
bool synced_to_disk(int fd) {
    int rc, error;
    {
        py::gil_scoped_release unlocked;
        rc = ::fsync(fd);
        error = errno;
    }
    errno = error;
    return rc == 0 || error == EINVAL;
}

// ---------------------------------------------------------------------------------------------
// Removal of temporary files when a signal ends the process

// A signal that ends the process at its default action does so without unwinding, so the files of
// writes in progress are removed by a signal handler, which then lets the signal end the process
// as it would have (with a core dump where its default makes one).  The handler is installed
// while any write is in progress, and only for a signal at its default action: a program's own
// handler (a Python one raises in the writing thread, and the write removes its file as on any
// exception) and an ignored signal are left alone.  Files are named by their folder's descriptor
// and their name in it, so that the length of the folder's path does not matter.
namespace on_signal {

constexpr std::size_t kSlots = 16;
constexpr std::size_t kNameBytes = 256;  // a name in a folder is at most 255 bytes

// The signals whose default action ends the process and that come from outside it: a terminal,
// kill, a timer, a resource limit, the real-time signals.  Those that report a fault of the
// program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are left alone.
const std::vector<int>& ending_signals() {
    static const std::vector<int> signals = [] {
        std::vector<int> out{SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2, SIGPIPE,
                             SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO};
#ifdef SIGPWR
        out.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
        out.push_back(SIGSTKFLT);
#endif
        for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) out.push_back(signum);
        return out;
    }();
    return signals;
}

struct Slot {
    std::atomic<bool> armed{false};
    int folder = -1;
    char name[kNameBytes];
};

std::array<Slot, kSlots> slots;
std::array<bool, kSlots> taken{};             // under `mutex`
std::size_t in_use = 0;                       // under `mutex`
std::array<bool, NSIG> installed{};           // under `mutex`, by signal number
std::array<struct sigaction, NSIG> previous;  // under `mutex`, by signal number
std::atomic<pid_t> owner{0};                  // a forked child must not remove its parent's files
std::mutex mutex;

extern "C" void remove_and_end(int signum) {
    const int saved = errno;
    if (getpid() == owner.load(std::memory_order_acquire)) {
        for (Slot& slot : slots) {
            if (slot.armed.load(std::memory_order_acquire)) unlinkat(slot.folder, slot.name, 0);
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

bool is_ours(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == remove_and_end;
}

void install() {
    struct sigaction ours{};
    ours.sa_handler = remove_and_end;
    sigemptyset(&ours.sa_mask);
    for (int signum : ending_signals()) sigaddset(&ours.sa_mask, signum);  // one clean-up at a time
    ours.sa_flags = SA_RESETHAND;
    owner.store(getpid(), std::memory_order_release);
    for (int signum : ending_signals()) {
        struct sigaction current;
        installed[signum] = sigaction(signum, nullptr, &current) == 0 &&
                            has_default_action(current) &&
                            sigaction(signum, &ours, &previous[signum]) == 0;
    }
}

void uninstall() {
    for (int signum : ending_signals()) {
        if (!installed[signum]) continue;
        installed[signum] = false;
        // Put back only our own handler: another may have been set since.
        struct sigaction current;
        if (sigaction(signum, nullptr, &current) == 0 && is_ours(current)) {
            sigaction(signum, &previous[signum], nullptr);
        }
    }
}

// Marks the file `name` in the open `folder` for removal should a signal end the process, for as
// long as it lives.
class Removal {
   public:
    Removal(int folder, const std::string& name) {
        if (folder < 0 || name.size() >= kNameBytes) return;
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t i = 0;
        while (i < kSlots && taken[i]) ++i;
        if (i == kSlots) return;
        if (in_use == 0) install();
        taken[i] = true;
        ++in_use;
        slots[i].folder = folder;
        std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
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

}  // namespace on_signal

// ---------------------------------------------------------------------------------------------
// Paths

// Where a symbolic link finally points (the link itself stays), or `path` itself.
py::object final_target(const py::object& path) {
    py::object os_path = py::module_::import("os.path");
    return is_true(os_path.attr("islink")(path)) ? os_path.attr("realpath")(path) : path;
}

// The bytes the system is given for `path`; a name with a NUL byte is refused as open refuses it.
std::string file_system_bytes(const py::object& path) {
    std::optional<std::string> bytes = system_name(path);
    if (!bytes) tessil::raise(PyExc_ValueError, "embedded null byte");
    return *bytes;
}

// A path split into its folder ("." for none) and its last name.
struct Place {
    std::string folder, name;
};

Place place_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A new name for a file in `folder` beside `name`: ".<name>.<32 hex digits>.tmp", with <name>
// cut (at a character's start) so that the whole stays within the folder's limit on name length.
std::string temporary_name(int folder, std::string name) {
    long limit = fpathconf(folder, _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    const std::string token = py::str(py::module_::import("uuid").attr("uuid4")().attr("hex"));
    const std::size_t added = token.size() + 6;  // ".", ".", ".tmp"
    const auto most = static_cast<std::size_t>(limit);
    if (name.size() + added > most) {
        std::size_t keep = most > added ? most - added : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    return "." + name + "." + token + ".tmp";
}

// ---------------------------------------------------------------------------------------------
// Extended attributes (access lists among them)

// Reads a list or a value whose size the kernel tells first; retried when it grows in between.
// False, with errno set, on failure.
template <typename Read>
bool read_sized(std::string& out, Read read) {
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) return false;
        out.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = read(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The names of the extended attributes of the open file `fd` that the caller can see; none where
// the file system keeps none.
bool attribute_names(int fd, std::vector<std::string>& names) {
    std::string list;
    names.clear();
    if (!read_sized(list, [fd](char* buf, std::size_t n) { return flistxattr(fd, buf, n); })) {
        return errno == ENOTSUP;
    }
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return true;
}

bool attribute_value(int fd, const std::string& name, std::string& value) {
    return read_sized(value, [fd, &name](char* buf, std::size_t n) {
        return fgetxattr(fd, name.c_str(), buf, n);
    });
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Gives the open file `to` exactly the extended attributes of the open file `from`: their access
// lists and every other attribute, and none that `from` lacks (such as an access list inherited
// from the folder's default).  False, with errno set, where any of it cannot be done.
bool copy_attributes(int from, int to) {
    std::vector<std::string> wanted, present;
    if (!attribute_names(from, wanted) || !attribute_names(to, present)) return false;
    for (const std::string& name : present) {
        if (!contains(wanted, name) && fremovexattr(to, name.c_str()) != 0) return false;
    }
    std::string value, own;
    for (const std::string& name : wanted) {
        if (!attribute_value(from, name, value)) return false;
        // One set by the system already (a security label, say) may not be ours to set again.
        if (contains(present, name) && attribute_value(to, name, own) && own == value) continue;
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The write by rename

// Errors of making a file beside the target that a write in place may not meet.
bool write_in_place_instead(int error) {
    return error == EACCES || error == EPERM || error == ENAMETOOLONG || error == EROFS;
}

// The open target: its descriptor (opened for writing, so refused as a plain open refuses it)
// and its status.
struct Existing {
    Descriptor fd;
    struct stat status;
};

// A new file beside the target, open for writing, made as the target's equal (or as a plain open
// makes a new file) before anything is written, and removed again unless it is put in place.
class Replacement {
   public:
    // `existing` is the open target, or nullptr for a new file.
    Replacement(const Place& target, const Existing* existing)
        : folder_(::open(target.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          name_(folder_.valid() ? temporary_name(folder_.get(), target.name) : std::string()),
          removal_(folder_.get(), name_) {
        if (!folder_.valid()) {
            error_ = errno;
            return;
        }
        // An output that exists is made owner-only until it is its equal: a folder's default
        // access list must not let anyone open it in between.
        const mode_t mode = existing ? 0600 : 0666;
        fd_ = Descriptor(
            ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd_.valid()) {
            error_ = errno;
            name_.clear();  // not ours to remove
            return;
        }
        if (existing && !made_equal(*existing)) discard();
    }
    ~Replacement() { discard(); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool made() const { return fd_.valid(); }
    // Whether the target is better written in place: no new file can be made as its equal.
    bool in_place() const { return unmatched_ || write_in_place_instead(error_); }
    // Why the file could not be made, as an errno value.
    int error() const { return error_; }

    // Writes the JSON text of `value`, flushes it to the disk and puts the file in place of
    // `target`: a crash soon after the rename cannot leave the name on an empty or partial file.
    void write_over(const Place& target, const py::object& path, const py::object& value) {
        const int fd = fd_.release();
        py::object file;
        try {
            file = builtin("open")(fd, "w");
        } catch (...) {
            ::close(fd);
            throw;
        }
        dump_and_close(file, value, [&](const py::object& written) {
            written.attr("flush")();
            if (!synced_to_disk(fd)) raise_os_error(errno, path);
        });
        if (::renameat(folder_.get(), name_.c_str(), folder_.get(), target.name.c_str()) != 0) {
            raise_os_error(errno, path);
        }
        name_.clear();
        sync_folder();
    }

   private:
    // The target's owner and group, extended attributes and permission bits, in that order (a
    // change of owner clears the set-user-ID bit, and setting an access list changes the bits).
    bool made_equal(const Existing& target) {
        struct stat own;
        if (fstat(fd_.get(), &own) != 0) return fail();
        const struct stat& want = target.status;
        if (own.st_uid != want.st_uid || own.st_gid != want.st_gid) {
            const uid_t uid = own.st_uid == want.st_uid ? static_cast<uid_t>(-1) : want.st_uid;
            const gid_t gid = own.st_gid == want.st_gid ? static_cast<gid_t>(-1) : want.st_gid;
            if (fchown(fd_.get(), uid, gid) != 0) return fail();
        }
        if (!copy_attributes(target.fd.get(), fd_.get())) {
            unmatched_ = true;
            return fail();
        }
        if (fchmod(fd_.get(), want.st_mode & 07777) != 0) return fail();
        return true;
    }

    bool fail() {
        error_ = errno;
        return false;
    }

    // Flushes the folder's entries, the rename among them, where the folder can be read; the
    // output is in place whatever comes of it.
    void sync_folder() const {
        Descriptor folder(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) synced_to_disk(folder.get());
    }

    void discard() {
        fd_.reset();
        if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
        name_.clear();
    }

    Descriptor folder_;
    std::string name_;
    on_signal::Removal removal_;
    Descriptor fd_;
    int error_ = 0;
    bool unmatched_ = false;
};

// The target opened for writing without changing it, so that a file the caller may not write is
// refused as opening it for writing would.
Descriptor open_writable(const std::string& target, const py::object& path) {
    Descriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) raise_os_error(errno, path);
    return fd;
}

}  // namespace

std::optional<std::string> system_name(const py::object& path) {
    std::string bytes = py::bytes(py::module_::import("os").attr("fsencode")(path));
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

void write_json(const py::object& path, const py::object& value) {
    const std::string target = file_system_bytes(final_target(path));
    std::optional<Existing> existing;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        // A pipe, a device or a folder is written in place, and fails as such a write fails.
        if (!S_ISREG(st.st_mode)) return write_in_place(path, value);
        existing.emplace();
        existing->fd = open_writable(target, path);
        existing->status = st;
        // Replacing the file would cut it from its other names.
        if (st.st_nlink > 1) return write_in_place(path, value);
    } else if (errno != ENOENT) {
        return write_in_place(path, value);  // a loop of links, say: the plain open reports it
    }
    const Place place = place_of(target);
    {
        Replacement replacement(place, existing ? &*existing : nullptr);
        if (replacement.made()) return replacement.write_over(place, path, value);
        if (!replacement.in_place()) raise_os_error(replacement.error(), path);
    }
    existing.reset();
    write_in_place(path, value);
}

}  // namespace tessil::runner
