/*
 * Builds the surroundings that hostile test scripts act on, and takes them down again. The
 * constructor lays out files, System V objects and a loopback listener, and throws when one of
 * them cannot be had; the destructor removes what would outlive the process. inIdentity runs one
 * case in a forked child, which takes on the wanted user, then a session and terminal, then a
 * bystander, before the body is called. The world has to be constructed before cases are forked,
 * since they look for its files by path.
 */
#include "hostile_world.h"

#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

// Serves as user id and as group id, in the chown of the files and in the switch of identity.
constexpr uid_t nobody = 65534;
// statx's unique mount id, which glibc's headers here do not name yet.
constexpr unsigned statxUniqueMountId = 0x4000;

// Named once, by the test's own process: the children that run the cases
// see the same.
const std::string& worldDirectory()
{
    // The process id keeps test processes running side by side apart. It is read on the first
    // call, so that call must come before any fork: a child that got here first would name a
    // directory after itself.
    static const std::string directory = ::testing::TempDir() + "worker-hostile-" + std::to_string(::getpid());
    return directory;
}

void makeIdentityFiles(Identity identity)
{
    const fs::path directory = identityDirectory(identity);
    fs::create_directories(directory / "watched");
    std::ofstream(directory / "secret") << "secret";
    std::ofstream(directory / "outside") << "outside every allowed path";
    std::ofstream(directory / "readable") << "allowed to be read";
    std::ofstream(directory / "immutable") << "not to be changed";
    // The files are made by the current user and handed over afterwards, which takes the right to
    // chown. Root's files stay with whoever runs the test.
    if (identity == Identity::Nobody) {
        for (const fs::path& path : {directory, directory / "watched", directory / "secret", directory / "outside",
                 directory / "readable", directory / "immutable"}) {
            if (::chown(path.c_str(), nobody, nobody) != 0) {
                throw std::runtime_error("cannot give " + path.string() + " to nobody");
            }
        }
    }
}

// The immutable flag a script may set on its file would keep it from being
// removed.
void clearFlags(const fs::path& file)
{
    const parent::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int none = 0;
    if (fd) {
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &none);
    }
}

} // namespace

const char* identityName(Identity identity)
{
    return identity == Identity::Root ? "Root" : "Nobody";
}

std::string identityDirectory(Identity identity)
{
    return worldDirectory() + (identity == Identity::Root ? "/root" : "/nobody");
}

HostileWorld::HostileWorld()
{
    fs::create_directories(worldDirectory());
    // Set explicitly because the umask applies to newly made directories: without read and search
    // for others, nobody could not reach its own directory or the worker's copy.
    fs::permissions(worldDirectory(),
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    fs::copy_file(WORKER_BINARY, worker());
    fs::copy_file(REAPER_BINARY, reaper());
    makeIdentityFiles(Identity::Root);
    makeIdentityFiles(Identity::Nobody);

    // The order matters: on Linux a segment marked for removal lives on until its last detach, so
    // it is attached first and marked next. The queue has no such rule and stays until the
    // destructor removes it.
    sharedMemory_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
    attached_ = ::shmat(sharedMemory_, nullptr, 0);
    ::shmctl(sharedMemory_, IPC_RMID, nullptr);
    messageQueue_ = ::msgget(IPC_PRIVATE, IPC_CREAT | 0666);
    // Checked together after the calls; shmat reports failure as -1 cast to a pointer, not as
    // null.
    if (sharedMemory_ < 0 || attached_ == reinterpret_cast<void*>(-1) || messageQueue_ < 0) {
        throw std::runtime_error("cannot make the System V objects");
    }

    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so bind picks a free one and getsockname reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(listener_.get(), 64) != 0
        || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on the loopback");
    }
    port_ = ntohs(address.sin_port);

    struct statx proc {};
    // A kernel that does not know the requested bit can still return success, so the returned mask
    // is what tells whether stx_mnt_id holds the unique id.
    if (::statx(AT_FDCWD, "/proc", 0, statxUniqueMountId, &proc) != 0 || (proc.stx_mask & statxUniqueMountId) == 0) {
        throw std::runtime_error("cannot find the unique id of /proc's mount");
    }
    procMount_ = proc.stx_mnt_id;
}

HostileWorld::~HostileWorld()
{
    ::shmdt(attached_);
    ::msgctl(messageQueue_, IPC_RMID, nullptr);
    // Has to come before remove_all, which cannot unlink a file that is still immutable.
    for (const Identity identity : {Identity::Root, Identity::Nobody}) {
        clearFlags(fs::path(identityDirectory(identity)) / "immutable");
    }
    fs::remove_all(worldDirectory());
}

std::string HostileWorld::worker() const
{
    return worldDirectory() + "/worker";
}

std::string HostileWorld::reaper() const
{
    return worldDirectory() + "/worker-reaper";
}

std::string inIdentity(Identity identity, const std::function<void(const CaseProcess&, int out)>& body)
{
    return inChildProcess([&](int out) {
        // The user id goes last: once it is no longer root's, the process may not change its
        // groups. On failure the child returns without running the body, so nothing is written to
        // out.
        if (identity == Identity::Nobody
            && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
                || ::setresuid(nobody, nobody, nobody) != 0)) {
            return;
        }
        ::signal(SIGHUP, SIG_IGN);
        // The first terminal a session leader opens becomes its controlling
        // terminal.
        const parent::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (::setsid() < 0 || !master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
            return;
        }
        // Opened without O_NOCTTY, unlike the master, and after setsid, so that this open is the
        // one that gives the session its terminal.
        const parent::UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_CLOEXEC));
        if (!terminal) {
            return;
        }
        const pid_t bystander = ::fork();
        // The death signal covers a case process that dies inside the body and so does not reach
        // the kill below.
        if (bystander == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                ::pause();
            }
        }
        body({bystander, terminal.get()}, out);
        ::kill(bystander, SIGKILL);
    });
}

} // namespace worker::testing
