// An SFTP subsystem that lies, for tests of the program's SFTP client: it runs OpenSSH's
// sftp-server behind two pipes, forwards the packets both ways and reshapes the server's replies
// by a mode read once at start from a file.
//
//   vps-monitor-hostile-sftp MODE_FILE [SFTP_SERVER_PATH]
//
// MODE_FILE holds one line, "name" or "name:number"; a missing or empty file passes everything
// through unchanged. Modes:
//   pass                  nothing changes
//   zero-data             every DATA reply carries zero bytes
//   short-then-zero       the first DATA reply is cut to 100 bytes, every later one to zero
//   past-size             a READ answered with EOF gets DATA of the full length asked ('x')
//   drop-first-read       the reply to the first READ never comes
//   delay-open:MS         replies to OPEN and OPENDIR come MS milliseconds late
//   delay-all:MS          every reply after VERSION comes MS milliseconds late, in order
//   silent                nothing comes back at all, not even VERSION
//   silent-after-init     VERSION comes, then nothing more (later requests are dropped)
//   exit-after-writes:N   the first N WRITE requests go through; at the next one the proxy
//                         sends on the replies to those N and ends, taking sftp-server along
//   duplicate-close       every reply to a CLOSE comes twice
//   no-posix-rename       VERSION no longer offers posix-rename@openssh.com
//   endless-listing       a READDIR answered with end-of-file gets a NAME of no names instead
//   endless-long-names    every READDIR is answered with a NAME of new names of 255 bytes
//   repeat-listing        every READDIR is answered with the first batch of names sent
//   stall-from:TYPE       from the first request of that SFTP type on, nothing is answered, as
//                         from sftp-server stuck on a request (opening a named pipe)
//   trickle:MS            every reply after VERSION comes a byte at a time, one each MS ms
//   hold-after-data       after the first DATA reply, every reply waits until a file named as
//                         MODE_FILE with ".go" added exists
//   delay-paths:MS        replies to STAT, LSTAT, REMOVE, MKDIR, RMDIR and RENAME come MS
//                         milliseconds late
//   huge-size             every ATTRS reply that states a size states 2^64 - 1 instead
//   drop-one-lstat        the reply to one LSTAT, the first of all channels, never comes (a
//                         file named as MODE_FILE with ".dropped" added marks it gone)
//   refuse-rename:N       renames (RENAME and posix-rename@openssh.com), from the Nth on, are
//                         answered FAILURE and never reach the server
//   deny-rename:N         renames from the Nth on are carried out and answered
//                         PERMISSION_DENIED
//   drop-rename:N         the Nth rename is carried out and its answer never comes
//   folder-as-file        STAT and LSTAT say a folder is a regular file
//   reorder               replies after VERSION are held in groups of 8 (or for 5 ms, when
//                         fewer come) and each group is sent in reverse order
// "no-posix-rename+" in front of another mode hides posix-rename as well.
// An unknown mode passes everything and says so on stderr.
//
// The proxy ends when its standard input closes (the channel went away) or sftp-server exits,
// and never leaves sftp-server behind: it is killed and reaped on the way out, and dies with the
// proxy if the proxy is killed.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#ifndef VPSMON_SFTP_SERVER
#define VPSMON_SFTP_SERVER "/usr/lib/openssh/sftp-server"
#endif

namespace {

using Clock = std::chrono::steady_clock;

enum : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
};

constexpr std::uint32_t FX_EOF = 1;
constexpr std::uint32_t FX_PERMISSION_DENIED = 3;
constexpr std::uint32_t FX_FAILURE = 4;
constexpr std::uint32_t ATTR_SIZE = 0x01;
constexpr std::uint32_t ATTR_UIDGID = 0x02;
constexpr std::uint32_t ATTR_PERMISSIONS = 0x04;
constexpr std::uint32_t TYPE_BITS = 0170000;
constexpr std::uint32_t DIRECTORY_TYPE = 0040000;
constexpr std::uint32_t REGULAR_TYPE = 0100000;
// Well above any packet either side sends (sftp-server itself stops at 256 KiB); a length past
// it means the stream is not SFTP, and the proxy gives up rather than buffer without end.
constexpr std::size_t MAX_PACKET = 4 * 1024 * 1024 + 1024;
// How far each direction may queue before the proxy stops reading its source. Requests keep
// being read while replies wait for a client that does not read, up to this bound.
constexpr std::size_t QUEUE_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t SHORT_DATA = 100;
// How often replies held for the gate look for it.
constexpr int GATE_POLL_MS = 20;
// Mode reorder: replies in a group, and how long the first of a group waits for the rest.
constexpr std::size_t REORDER_GROUP = 8;
constexpr std::chrono::milliseconds REORDER_WAIT{5};
constexpr std::size_t HEADER = 4; // the length field in front of every packet
constexpr std::size_t ID_END = 9; // length, type and request id
constexpr std::string_view POSIX_RENAME = "posix-rename@openssh.com";

enum class Mode {
    Pass,
    ZeroData,
    ShortThenZero,
    PastSize,
    DropFirstRead,
    DelayOpen,
    DelayAll,
    Silent,
    SilentAfterInit,
    ExitAfterWrites,
    DuplicateClose,
    NoPosixRename,
    EndlessListing,
    EndlessLongNames,
    RepeatListing,
    StallFrom,
    Trickle,
    HoldAfterData,
    DelayPaths,
    DropOneLstat,
    RefuseRename,
    DenyRename,
    DropRename,
    FolderAsFile,
    HugeSize,
    Reorder,
};

struct Setting {
    Mode mode = Mode::Pass;
    std::uint64_t number = 0;
    std::string file;               // the mode file, whose name others' are made from
    bool hide_posix_rename = false; // besides what the mode does
};

struct ModeName {
    std::string_view name;
    Mode mode;
    bool takes_number;
};

constexpr ModeName MODE_NAMES[] = {
    {"pass", Mode::Pass, false},
    {"zero-data", Mode::ZeroData, false},
    {"short-then-zero", Mode::ShortThenZero, false},
    {"past-size", Mode::PastSize, false},
    {"drop-first-read", Mode::DropFirstRead, false},
    {"delay-open", Mode::DelayOpen, true},
    {"delay-all", Mode::DelayAll, true},
    {"silent", Mode::Silent, false},
    {"silent-after-init", Mode::SilentAfterInit, false},
    {"exit-after-writes", Mode::ExitAfterWrites, true},
    {"duplicate-close", Mode::DuplicateClose, false},
    {"no-posix-rename", Mode::NoPosixRename, false},
    {"endless-listing", Mode::EndlessListing, false},
    {"endless-long-names", Mode::EndlessLongNames, false},
    {"repeat-listing", Mode::RepeatListing, false},
    {"stall-from", Mode::StallFrom, true},
    {"trickle", Mode::Trickle, true},
    {"hold-after-data", Mode::HoldAfterData, false},
    {"delay-paths", Mode::DelayPaths, true},
    {"drop-one-lstat", Mode::DropOneLstat, false},
    {"refuse-rename", Mode::RefuseRename, true},
    {"deny-rename", Mode::DenyRename, true},
    {"drop-rename", Mode::DropRename, true},
    {"folder-as-file", Mode::FolderAsFile, false},
    {"huge-size", Mode::HugeSize, false},
    {"reorder", Mode::Reorder, false},
};
constexpr std::string_view HIDE_POSIX_RENAME = "no-posix-rename+";

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Made at most once over all proxies that share the mode file: true for the one that made it.
bool make_once(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

Setting read_setting(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return {};
    std::string_view text = trimmed(line);
    const bool hide_posix_rename = text.starts_with(HIDE_POSIX_RENAME);
    if (hide_posix_rename)
        text.remove_prefix(HIDE_POSIX_RENAME.size());
    if (text.empty())
        return {};
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    std::optional<std::uint64_t> number;
    if (colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            number = value;
    }
    const bool well_formed = colon == std::string_view::npos || number.has_value();
    for (const ModeName& known : MODE_NAMES)
        if (known.name == name && well_formed && known.takes_number == number.has_value())
            return {known.mode, number.value_or(0), path, hide_posix_rename};
    std::fprintf(stderr, "vps-monitor-hostile-sftp: unknown mode '%.*s', passing through\n",
                 static_cast<int>(text.size()), text.data());
    return {};
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i) & 0xff);
}

void append_u32(std::string& bytes, std::uint32_t value) {
    bytes.append(4, '\0');
    put_u32(bytes, bytes.size() - 4, value);
}

std::uint8_t packet_type(const std::string& packet) {
    return packet.size() > HEADER ? static_cast<std::uint8_t>(packet[HEADER]) : 0;
}

// Packets of every type but INIT and VERSION carry a request id after the type.
std::optional<std::uint32_t> packet_id(const std::string& packet) {
    const std::uint8_t type = packet_type(packet);
    if (type == FXP_INIT || type == FXP_VERSION || packet.size() < ID_END)
        return std::nullopt;
    return get_u32(packet, HEADER + 1);
}

// The length a READ request asks for: after the id come the handle (a string) and the offset.
std::uint32_t read_length(const std::string& packet) {
    if (packet.size() < ID_END + 4)
        return 0;
    const std::size_t at = ID_END + 4 + std::size_t{get_u32(packet, ID_END)} + 8;
    return at + 4 <= packet.size() ? get_u32(packet, at) : 0;
}

// DATA: length, type, id, then the data as a string (its own length and the bytes).
std::string data_packet(std::uint32_t id, std::string_view data) {
    std::string packet;
    append_u32(packet, static_cast<std::uint32_t>(1 + 4 + 4 + data.size()));
    packet.push_back(static_cast<char>(FXP_DATA));
    append_u32(packet, id);
    append_u32(packet, static_cast<std::uint32_t>(data.size()));
    packet.append(data);
    return packet;
}

// NAME with no entries: length, type, id, a count of 0.
std::string empty_name_packet(std::uint32_t id) {
    std::string packet;
    append_u32(packet, 1 + 4 + 4);
    packet.push_back(static_cast<char>(FXP_NAME));
    append_u32(packet, id);
    append_u32(packet, 0);
    return packet;
}

// NAME with a batch of entries never sent before, each a name of 255 bytes, no long name and
// no attributes.
std::string long_names_packet(std::uint32_t id, std::uint64_t* made) {
    constexpr std::uint32_t BATCH = 64;
    constexpr std::size_t NAME = 255;
    std::string packet;
    append_u32(packet, 0);
    packet.push_back(static_cast<char>(FXP_NAME));
    append_u32(packet, id);
    append_u32(packet, BATCH);
    for (std::uint32_t i = 0; i < BATCH; ++i) {
        std::string name = std::to_string(++*made);
        name.resize(NAME, 'n');
        append_u32(packet, static_cast<std::uint32_t>(name.size()));
        packet += name;
        append_u32(packet, 0); // the long name
        append_u32(packet, 0); // no attributes
    }
    put_u32(packet, 0, static_cast<std::uint32_t>(packet.size() - HEADER));
    return packet;
}

// The requests on a path that do not open it.
bool is_path_request(std::uint8_t type) {
    return type == FXP_STAT || type == FXP_LSTAT || type == FXP_REMOVE || type == FXP_MKDIR ||
           type == FXP_RMDIR || type == FXP_RENAME;
}

// STATUS: length, type, id, code, then an empty message and language tag.
std::string status_packet(std::uint32_t id, std::uint32_t code) {
    std::string packet;
    append_u32(packet, 1 + 4 + 4 + 4 + 4);
    packet.push_back(static_cast<char>(FXP_STATUS));
    append_u32(packet, id);
    append_u32(packet, code);
    append_u32(packet, 0);
    append_u32(packet, 0);
    return packet;
}

// A rename: RENAME, or the EXTENDED request that names posix-rename.
bool is_rename(const std::string& packet) {
    const std::uint8_t type = packet_type(packet);
    if (type == FXP_RENAME)
        return true;
    if (type != FXP_EXTENDED || packet.size() < ID_END + 4)
        return false;
    const std::size_t size = get_u32(packet, ID_END);
    return size <= packet.size() - ID_END - 4 &&
           std::string_view(packet).substr(ID_END + 4, size) == POSIX_RENAME;
}

// ATTRS: length, type, id, flags, then the size, owner and group, and permissions as flagged.
// A folder's type bits become a regular file's.
std::string folder_as_file(std::string packet) {
    if (packet.size() < ID_END + 4)
        return packet;
    const std::uint32_t flags = get_u32(packet, ID_END);
    std::size_t at = ID_END + 4;
    at += (flags & ATTR_SIZE) != 0 ? 8 : 0;
    at += (flags & ATTR_UIDGID) != 0 ? 8 : 0;
    if ((flags & ATTR_PERMISSIONS) == 0 || at + 4 > packet.size())
        return packet;
    const std::uint32_t mode = get_u32(packet, at);
    if ((mode & TYPE_BITS) == DIRECTORY_TYPE)
        put_u32(packet, at, (mode & ~TYPE_BITS) | REGULAR_TYPE);
    return packet;
}

std::string cut_data(const std::string& packet, std::size_t keep) {
    if (packet.size() < ID_END + 4)
        return packet;
    const std::size_t have =
        std::min<std::size_t>(get_u32(packet, ID_END), packet.size() - ID_END - 4);
    return data_packet(get_u32(packet, HEADER + 1),
                       std::string_view(packet).substr(ID_END + 4, std::min(have, keep)));
}

// VERSION: length, type, version, then pairs of strings (extension name and its data).
std::string without_extension(const std::string& packet, std::string_view unwanted) {
    std::string out = packet.substr(0, ID_END);
    std::size_t at = ID_END;
    while (at < packet.size()) {
        const std::size_t start = at;
        std::string_view name;
        for (int field = 0; field < 2; ++field) {
            if (at + 4 > packet.size())
                return packet;
            const std::size_t size = get_u32(packet, at);
            if (size > packet.size() - at - 4)
                return packet;
            if (field == 0)
                name = std::string_view(packet).substr(at + 4, size);
            at += 4 + size;
        }
        if (name != unwanted)
            out.append(packet, start, at - start);
    }
    put_u32(out, 0, static_cast<std::uint32_t>(out.size() - HEADER));
    return out;
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Bytes waiting for a descriptor that takes them in its own time.
class Outgoing {
  public:
    std::size_t size() const { return data_.size() - sent_; }
    void append(const std::string& bytes) { data_ += bytes; }
    void clear() {
        data_.clear();
        sent_ = 0;
    }
    // Writes what the descriptor takes now; false when it is gone.
    bool flush(int fd) {
        while (size() > 0) {
            const ssize_t n = write(fd, data_.data() + sent_, size());
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return false;
            }
        }
        if (sent_ == data_.size()) {
            clear();
        } else if (sent_ >= READ_CHUNK) {
            data_.erase(0, sent_);
            sent_ = 0;
        }
        return true;
    }

  private:
    std::string data_;
    std::size_t sent_ = 0;
};

// Bytes read from a descriptor, taken out one whole packet at a time.
class Incoming {
  public:
    enum class Read { Some, End, Wait };
    Read fill(int fd) {
        char chunk[READ_CHUNK];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data_.append(chunk, static_cast<std::size_t>(n));
            return Read::Some;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return Read::Wait;
        return Read::End;
    }
    void discard() {
        data_.clear();
        taken_ = 0;
    }
    // The next whole packet (length field included), if it has arrived; *bad when its length
    // cannot be SFTP.
    std::optional<std::string> next(bool* bad) {
        if (data_.size() - taken_ < HEADER)
            return std::nullopt;
        const std::size_t length = get_u32(data_, taken_);
        if (length > MAX_PACKET) {
            *bad = true;
            return std::nullopt;
        }
        if (data_.size() - taken_ < HEADER + length)
            return std::nullopt;
        std::string packet = data_.substr(taken_, HEADER + length);
        taken_ += HEADER + length;
        if (taken_ == data_.size()) {
            data_.clear();
            taken_ = 0;
        } else if (taken_ >= READ_CHUNK) {
            data_.erase(0, taken_);
            taken_ = 0;
        }
        return packet;
    }

  private:
    std::string data_;
    std::size_t taken_ = 0;
};

class Proxy {
  public:
    explicit Proxy(Setting setting) : setting_(std::move(setting)) {}
    ~Proxy() { end_server(); }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    bool start_server(const char* path);
    int run();

  private:
    struct Request {
        std::uint8_t type;
        std::uint32_t length; // of a READ
    };
    struct Held {
        Clock::time_point due;
        std::string packet;
    };

    void end_server();
    void close_to_server();
    bool from_client();
    bool from_server();
    void on_request(const std::string& packet);
    void on_reply(std::string packet);
    // False when the rename is answered here rather than by the server.
    bool on_rename(std::uint32_t id);
    void send(const std::string& packet, std::optional<std::uint32_t> id);
    void hold(std::string packet);
    void hold(std::string packet, Clock::time_point due);
    void release_due();
    int poll_timeout() const;
    bool finished() const;

    const Setting setting_;
    pid_t server_ = -1;
    int to_server_fd_ = -1;
    int from_server_fd_ = -1;
    bool client_open_ = true;
    bool server_open_ = false;
    Incoming client_in_;
    Incoming server_in_;
    Outgoing to_client_;
    Outgoing to_server_;
    std::deque<Held> held_;
    std::size_t held_bytes_ = 0;
    std::unordered_map<std::uint32_t, Request> requests_;
    bool init_sent_ = false;
    bool data_seen_ = false;
    bool read_seen_ = false;
    std::optional<std::uint32_t> dropped_read_;
    std::uint64_t renames_ = 0;
    std::unordered_set<std::uint32_t> denied_; // renames whose answer becomes PERMISSION_DENIED
    std::optional<std::uint32_t> dropped_rename_;
    std::uint64_t writes_ = 0;
    std::unordered_set<std::uint32_t> writes_unanswered_;
    bool ending_ = false;              // exit-after-writes met its limit
    bool stalled_ = false;             // stall-from met its request
    std::uint64_t names_made_ = 0;     // endless-long-names: names sent so far
    std::optional<std::string> batch_; // repeat-listing: the first NAME, from its length on
    std::string trickle_;              // trickle: bytes still to go out, one at a time
    Clock::time_point trickle_due_{};
};

bool Proxy::start_server(const char* path) {
    int requests[2];
    int replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0)
        return false;
    if (pipe2(replies, O_CLOEXEC) != 0) {
        close(requests[0]);
        close(requests[1]);
        return false;
    }
    const pid_t parent = getpid();
    server_ = fork();
    if (server_ == 0) {
        // sftp-server goes with the proxy, whichever way the proxy ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (dup2(requests[0], STDIN_FILENO) < 0 || dup2(replies[1], STDOUT_FILENO) < 0)
            _exit(127);
        std::signal(SIGPIPE, SIG_DFL);
        execl(path, path, static_cast<char*>(nullptr));
        std::fprintf(stderr, "vps-monitor-hostile-sftp: cannot run %s: %s\n", path,
                     std::strerror(errno));
        _exit(127);
    }
    close(requests[0]);
    close(replies[1]);
    if (server_ < 0) {
        close(requests[1]);
        close(replies[0]);
        return false;
    }
    to_server_fd_ = requests[1];
    from_server_fd_ = replies[0];
    set_nonblocking(to_server_fd_);
    set_nonblocking(from_server_fd_);
    server_open_ = true;
    return true;
}

void Proxy::close_to_server() {
    if (to_server_fd_ >= 0)
        close(to_server_fd_);
    to_server_fd_ = -1;
    to_server_.clear();
}

void Proxy::end_server() {
    close_to_server();
    if (from_server_fd_ >= 0)
        close(from_server_fd_);
    from_server_fd_ = -1;
    server_open_ = false;
    if (server_ > 0) {
        kill(server_, SIGKILL);
        while (waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    server_ = -1;
}

void Proxy::on_request(const std::string& packet) {
    const std::uint8_t type = packet_type(packet);
    const std::optional<std::uint32_t> id = packet_id(packet);
    if (to_server_fd_ < 0 || ending_)
        return;
    if (setting_.mode == Mode::SilentAfterInit && init_sent_)
        return;
    if (setting_.mode == Mode::StallFrom && (stalled_ || type == setting_.number)) {
        stalled_ = true;
        return;
    }
    if (type == FXP_INIT)
        init_sent_ = true;
    if (type == FXP_WRITE && setting_.mode == Mode::ExitAfterWrites && id) {
        if (++writes_ > setting_.number) {
            ending_ = true; // nothing more goes to the server; the loop ends once replies are out
            return;
        }
        writes_unanswered_.insert(*id);
    }
    if (id) {
        const std::uint32_t length = type == FXP_READ ? read_length(packet) : 0;
        requests_[*id] = Request{type, length};
        if (type == FXP_READ && setting_.mode == Mode::DropFirstRead && !read_seen_)
            dropped_read_ = *id;
        read_seen_ = read_seen_ || type == FXP_READ;
        if (is_rename(packet) && !on_rename(*id))
            return;
    }
    to_server_.append(packet);
}

bool Proxy::on_rename(std::uint32_t id) {
    ++renames_;
    const bool from_here = renames_ >= setting_.number;
    switch (setting_.mode) {
    case Mode::RefuseRename:
        if (!from_here)
            return true;
        requests_.erase(id);
        send(status_packet(id, FX_FAILURE), id);
        return false;
    case Mode::DenyRename:
        if (from_here)
            denied_.insert(id);
        return true;
    case Mode::DropRename:
        if (renames_ == setting_.number)
            dropped_rename_ = id;
        return true;
    default:
        return true;
    }
}

void Proxy::on_reply(std::string packet) {
    const std::uint8_t type = packet_type(packet);
    if (type == FXP_VERSION) {
        if (setting_.mode == Mode::NoPosixRename || setting_.hide_posix_rename)
            packet = without_extension(packet, POSIX_RENAME);
        send(packet, std::nullopt);
        return;
    }
    const std::optional<std::uint32_t> id = packet_id(packet);
    Request request{0, 0};
    if (id) {
        if (const auto found = requests_.find(*id); found != requests_.end()) {
            request = found->second;
            requests_.erase(found);
        }
    }
    switch (setting_.mode) {
    case Mode::ZeroData:
        if (type == FXP_DATA)
            packet = cut_data(packet, 0);
        break;
    case Mode::ShortThenZero:
        if (type == FXP_DATA)
            packet = cut_data(packet, data_seen_ ? 0 : SHORT_DATA);
        data_seen_ = data_seen_ || type == FXP_DATA;
        break;
    case Mode::PastSize:
        if (request.type == FXP_READ && type == FXP_STATUS && packet.size() >= ID_END + 4 &&
            get_u32(packet, ID_END) == FX_EOF && id)
            packet = data_packet(
                *id, std::string(std::min<std::size_t>(request.length, MAX_PACKET - 64), 'x'));
        break;
    case Mode::DropFirstRead:
        if (id && id == dropped_read_)
            return;
        break;
    case Mode::DelayOpen:
        if (request.type == FXP_OPEN || request.type == FXP_OPENDIR) {
            hold(std::move(packet));
            return;
        }
        break;
    case Mode::DelayAll:
        hold(std::move(packet));
        return;
    case Mode::DuplicateClose:
        if (request.type == FXP_CLOSE)
            send(packet, id);
        break;
    case Mode::EndlessListing:
        if (request.type == FXP_READDIR && type == FXP_STATUS && id)
            packet = empty_name_packet(*id);
        break;
    case Mode::EndlessLongNames:
        if (request.type == FXP_READDIR && id)
            packet = long_names_packet(*id, &names_made_);
        break;
    case Mode::RepeatListing:
        if (request.type == FXP_READDIR && id) {
            if (!batch_ && type == FXP_NAME)
                batch_ = packet;
            if (batch_) {
                packet = *batch_;
                put_u32(packet, HEADER + 1, *id);
            }
        }
        break;
    case Mode::HoldAfterData:
        if (data_seen_) {
            hold(std::move(packet), Clock::time_point::max());
            return;
        }
        data_seen_ = type == FXP_DATA;
        break;
    case Mode::DelayPaths:
        if (is_path_request(request.type)) {
            hold(std::move(packet));
            return;
        }
        break;
    case Mode::Reorder:
        hold(std::move(packet), Clock::now() + REORDER_WAIT);
        return;
    case Mode::HugeSize:
        // The attributes' flags come first; the size, when flagged, right after them.
        if (type == FXP_ATTRS && packet.size() >= ID_END + 12 && (get_u32(packet, ID_END) & 1))
            packet.replace(ID_END + 4, 8, 8, '\xff');
        break;
    case Mode::DropOneLstat:
        if (request.type == FXP_LSTAT && make_once(setting_.file + ".dropped"))
            return;
        break;
    case Mode::DenyRename:
        if (id && denied_.erase(*id) > 0)
            packet = status_packet(*id, FX_PERMISSION_DENIED);
        break;
    case Mode::DropRename:
        if (id && id == dropped_rename_)
            return;
        break;
    case Mode::FolderAsFile:
        if ((request.type == FXP_STAT || request.type == FXP_LSTAT) && type == FXP_ATTRS)
            packet = folder_as_file(std::move(packet));
        break;
    case Mode::RefuseRename:
    case Mode::Pass:
    case Mode::Silent:
    case Mode::SilentAfterInit:
    case Mode::ExitAfterWrites:
    case Mode::NoPosixRename:
    case Mode::StallFrom:
    case Mode::Trickle:
        break;
    }
    send(packet, id);
}

void Proxy::send(const std::string& packet, std::optional<std::uint32_t> id) {
    if (setting_.mode == Mode::Trickle && packet_type(packet) != FXP_VERSION) {
        if (trickle_.empty())
            trickle_due_ = Clock::now();
        trickle_ += packet;
    } else {
        to_client_.append(packet);
    }
    if (id)
        writes_unanswered_.erase(*id);
}

void Proxy::hold(std::string packet) {
    const auto delay =
        std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(setting_.number));
    hold(std::move(packet), Clock::now() + delay);
}

void Proxy::hold(std::string packet, Clock::time_point due) {
    held_bytes_ += packet.size();
    held_.push_back({due, std::move(packet)});
}

// Replies whose time has come go out in the order they arrived; with one delay for all, that is
// also the order of their times.
void Proxy::release_due() {
    Clock::time_point now = Clock::now();
    if (!trickle_.empty() && trickle_due_ <= now) {
        to_client_.append(trickle_.substr(0, 1));
        trickle_.erase(0, 1);
        trickle_due_ = now + std::chrono::milliseconds(
                                 static_cast<std::chrono::milliseconds::rep>(setting_.number));
    }
    // Held without a time: until the test opens the gate.
    if (setting_.mode == Mode::HoldAfterData && !held_.empty() &&
        file_exists(setting_.file + ".go"))
        now = Clock::time_point::max();
    if (setting_.mode == Mode::Reorder && !held_.empty() &&
        (held_.size() >= REORDER_GROUP || held_.front().due <= now)) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            send(it->packet, packet_id(it->packet));
        held_.clear();
        held_bytes_ = 0;
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        held_bytes_ -= it->packet.size();
        send(it->packet, packet_id(it->packet));
        it = held_.erase(it);
    }
}

int Proxy::poll_timeout() const {
    if (held_.empty() && trickle_.empty())
        return -1;
    Clock::time_point first = trickle_.empty() ? Clock::time_point::max() : trickle_due_;
    if (setting_.mode == Mode::HoldAfterData)
        return GATE_POLL_MS;
    for (const Held& held : held_)
        first = std::min(first, held.due);
    const long long wait =
        std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp(wait, 0LL, 60000LL));
}

bool Proxy::finished() const {
    if (!client_open_)
        return true;
    const bool flushed = held_.empty() && trickle_.empty() && to_client_.size() == 0;
    if (ending_ && writes_unanswered_.empty() && flushed)
        return true;
    // sftp-server is gone: what it said last still goes out, then the channel ends.
    return setting_.mode != Mode::Silent && !server_open_ && flushed;
}

bool Proxy::from_client() {
    const Incoming::Read got = client_in_.fill(STDIN_FILENO);
    if (got == Incoming::Read::End) {
        client_open_ = false;
        return true;
    }
    if (setting_.mode == Mode::Silent) {
        client_in_.discard(); // read only so that the client is never stuck writing
        return true;
    }
    bool bad = false;
    while (std::optional<std::string> packet = client_in_.next(&bad))
        on_request(*packet);
    if (bad)
        std::fprintf(stderr, "vps-monitor-hostile-sftp: the client sent no SFTP packet\n");
    return !bad;
}

bool Proxy::from_server() {
    const Incoming::Read got = server_in_.fill(from_server_fd_);
    if (got == Incoming::Read::End) {
        close(from_server_fd_);
        from_server_fd_ = -1;
        server_open_ = false;
        close_to_server();
        return true;
    }
    bool bad = false;
    while (std::optional<std::string> packet = server_in_.next(&bad))
        on_reply(std::move(*packet));
    if (bad)
        std::fprintf(stderr, "vps-monitor-hostile-sftp: sftp-server sent no SFTP packet\n");
    return !bad;
}

int Proxy::run() {
    set_nonblocking(STDIN_FILENO);
    set_nonblocking(STDOUT_FILENO);
    while (true) {
        release_due();
        if (!to_client_.flush(STDOUT_FILENO))
            return 0; // the channel is gone
        if (to_server_fd_ >= 0 && !to_server_.flush(to_server_fd_))
            close_to_server();
        if (finished())
            return 0;

        pollfd fds[4];
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        const int client_in = to_server_.size() < QUEUE_LIMIT ? watch(STDIN_FILENO, POLLIN) : -1;
        const int client_out = to_client_.size() > 0 ? watch(STDOUT_FILENO, POLLOUT) : -1;
        const int server_in =
            server_open_ && to_client_.size() + held_bytes_ + trickle_.size() < QUEUE_LIMIT
                ? watch(from_server_fd_, POLLIN)
                : -1;
        const int server_out =
            to_server_fd_ >= 0 && to_server_.size() > 0 ? watch(to_server_fd_, POLLOUT) : -1;
        if (poll(fds, count, poll_timeout()) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        const auto ready = [&](int index, short events) {
            return index >= 0 && (fds[index].revents & (events | POLLHUP | POLLERR)) != 0;
        };
        if (ready(client_out, POLLOUT) && !to_client_.flush(STDOUT_FILENO))
            return 0;
        if (ready(server_out, POLLOUT) && !to_server_.flush(to_server_fd_))
            close_to_server();
        if (ready(server_in, POLLIN) && !from_server())
            return 1;
        if (ready(client_in, POLLIN) && !from_client())
            return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s MODE_FILE [SFTP_SERVER_PATH]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe shows as EPIPE on the write instead
    const Setting setting = read_setting(argv[1]);
    Proxy proxy(setting);
    if (setting.mode != Mode::Silent) {
        const char* server = argc == 3 ? argv[2] : VPSMON_SFTP_SERVER;
        if (!proxy.start_server(server)) {
            std::fprintf(stderr, "vps-monitor-hostile-sftp: cannot start %s: %s\n", server,
                         std::strerror(errno));
            return 1;
        }
    }
    return proxy.run();
}
