#include "local_files.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace local_files;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(local_files::LocalCause)

namespace local_files {

const char* cause_name(LocalCause cause) {
    static const std::map<LocalCause, const char*> NAMES = {
        {LocalCause::None, "None"},
        {LocalCause::NoSuchEntry, "NoSuchEntry"},
        {LocalCause::PermissionDenied, "PermissionDenied"},
        {LocalCause::NameTaken, "NameTaken"},
        {LocalCause::IsLink, "IsLink"},
        {LocalCause::IsFolder, "IsFolder"},
        {LocalCause::NotFolder, "NotFolder"},
        {LocalCause::NotRegularFile, "NotRegularFile"},
        {LocalCause::Changed, "Changed"},
        {LocalCause::NoSpace, "NoSpace"},
        {LocalCause::NameTooLong, "NameTooLong"},
        {LocalCause::BadName, "BadName"},
        {LocalCause::Other, "Other"}};
    return NAMES.at(cause);
}

// Names in QCOMPARE's report rather than numbers.
char* toString(LocalCause cause) {
    return qstrdup(cause_name(cause));
}

} // namespace local_files

namespace {

// How long an open may seem to hang before the test gives the pipe a writer to free it, and
// fails; far beyond any open that does not wait.
constexpr auto HANG_GUARD = 20s;
// Once one open waited, the later ones are freed the same way, each round after this pause,
// for at most this many rounds.
constexpr auto RELEASE_PAUSE = 50ms;
constexpr int MOST_RELEASES = 10'000;
// A file the tests read whole is far smaller; a read that passes this is a fault.
constexpr qsizetype MOST_READ = 1 << 20;

int remove_entry(const char* path, const struct stat*, int, struct FTW* where) {
    return where->level == 0 ? 0 : ::remove(path);
}

// A temporary folder whose entries are made and checked by raw calls on byte paths, so that no
// name passes through text on the way. Everything in it is removed by bytes, as QDir cannot
// name what is not UTF-8.
class Scratch {
  public:
    Scratch() : top_(QFile::encodeName(dir_.path())) {}
    ~Scratch() { (void)::nftw(top_.constData(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool valid() const { return dir_.isValid(); }
    QByteArray path(const QByteArray& relative = {}) const {
        return relative.isEmpty() ? top_ : top_ + '/' + relative;
    }
    bool file(const QByteArray& relative, QByteArrayView content) const {
        UniqueFd fd(
            ::open(path(relative).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        return fd.valid() &&
               ::write(fd.get(), content.data(), size_t(content.size())) == ssize_t(content.size());
    }
    bool folder(const QByteArray& relative) const {
        return ::mkdir(path(relative).constData(), 0755) == 0;
    }
    bool link(const QByteArray& relative, const QByteArray& target) const {
        return ::symlink(target.constData(), path(relative).constData()) == 0;
    }
    bool fifo(const QByteArray& relative) const {
        return ::mkfifo(path(relative).constData(), 0644) == 0;
    }
    // The bytes of a short file; a marker no test writes when it cannot be read.
    QByteArray content(const QByteArray& relative) const {
        UniqueFd fd(::open(path(relative).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        char bytes[256];
        const ssize_t got = fd.valid() ? ::read(fd.get(), bytes, sizeof bytes) : -1;
        return got >= 0 ? QByteArray(bytes, got) : QByteArrayLiteral("<unreadable>");
    }
    // The entry's type bits, not following a link; 0 when there is none.
    mode_t type(const QByteArray& relative) const {
        struct stat status {};
        return ::lstat(path(relative).constData(), &status) == 0 ? status.st_mode & S_IFMT : 0;
    }
    // The names in a folder, read by the system's own listing, not by the code under test.
    QSet<QByteArray> names(const QByteArray& relative = {}) const {
        QSet<QByteArray> found;
        DIR* stream = ::opendir(path(relative).constData());
        if (stream == nullptr)
            return {QByteArrayLiteral("<unreadable>")};
        while (const dirent* entry = ::readdir(stream)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                found.insert(name);
        }
        (void)::closedir(stream);
        return found;
    }

  private:
    QTemporaryDir dir_;
    QByteArray top_;
};

LocalFolder open_folder(const QByteArray& path) {
    return std::move(LocalFolder::open_top(path).value);
}

QByteArray read_all(int fd) {
    QByteArray all;
    char chunk[4096];
    while (all.size() < MOST_READ) {
        const LocalResult<qint64> got = read_some(fd, chunk, sizeof chunk);
        if (!got.ok() || got.value == 0)
            return got.ok() ? all : QByteArrayLiteral("<read failed>");
        all.append(chunk, got.value);
    }
    return all;
}

// A download written the way the engine writes one: a temporary beside the name, then commit.
LocalFailure download(const LocalFolder& folder, const QByteArray& name, QByteArrayView content,
                      bool replace, QByteArray* temporary = nullptr) {
    LocalResult<TemporaryFile> made = create_temporary(folder, name);
    if (!made.ok())
        return made.failure;
    if (temporary != nullptr)
        *temporary = made.value.name;
    if (const LocalFailure written = write_all(made.value.fd.get(), content); written.failed())
        return written;
    if (const LocalFailure closed = close_written(made.value.fd); closed.failed())
        return closed;
    return commit(folder, made.value.name, name, replace);
}

// Runs `open` on a thread of its own. Should it wait on a named pipe, the pipes at `fifos` get a
// writer, which ends the wait, and the test fails rather than hangs. The writer is gone at once,
// so that a read of the pipe that follows ends too.
template <typename Result>
Result without_waiting(const std::function<Result()>& open, const QList<QByteArray>& fifos,
                       bool* waited) {
    std::future<Result> running = std::async(std::launch::async, open);
    *waited = running.wait_for(HANG_GUARD) == std::future_status::timeout;
    for (int round = 0; *waited && round < MOST_RELEASES &&
                        running.wait_for(RELEASE_PAUSE) == std::future_status::timeout;
         ++round) {
        for (const QByteArray& fifo : fifos)
            const UniqueFd writer(::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return running.get();
}

} // namespace

// The local side of every transfer: names as bytes, no link followed below the chosen top, no
// open that waits, nothing replaced that was not to be.
class TestLocalFiles : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void names_are_bytes_both_ways_data();
    void names_are_bytes_both_ways();
    void each_kind_is_told_apart();
    void what_is_not_a_file_is_refused_data();
    void what_is_not_a_file_is_refused();
    void a_swap_during_the_open_is_refused_data();
    void a_swap_during_the_open_is_refused();
    void the_chosen_top_is_followed_as_chosen();
    void a_folder_swapped_for_a_link_keeps_writes_inside();
    void commit_replaces_only_when_asked_data();
    void commit_replaces_only_when_asked();
    void folders_are_made_and_removed_by_name_data();
    void folders_are_made_and_removed_by_name();
    void names_that_are_not_one_entry_are_refused_data();
    void names_that_are_not_one_entry_are_refused();
    void temporary_names_fit_in_255_bytes_data();
    void temporary_names_fit_in_255_bytes();
    void the_temporary_is_hidden_and_takes_the_umask();
    void a_failed_write_is_said();
    void a_file_changed_while_read_is_seen_data();
    void a_file_changed_while_read_is_seen();
    void a_big_folder_read_in_chunks_gives_each_name_once();
};

void TestLocalFiles::names_are_bytes_both_ways_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("latin-1") << QByteArray("r\351sum\351.txt");
    QTest::newRow("stray continuation bytes") << QByteArray("\x80\x80");
    QTest::newRow("line feed") << QByteArray("a\nb");
    QTest::newRow("backslash") << QByteArray("a\\b");
    QTest::newRow("utf-8") << QByteArray("\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb");
}

// Read from a source tree, and written into a destination, under the exact name.
void TestLocalFiles::names_are_bytes_both_ways() {
    QFETCH(QByteArray, name);
    const QByteArray content = "content of " + name;
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("src") && scratch.folder("dst"));
    QVERIFY(scratch.file("src/" + name, content));
    QVERIFY(scratch.folder("src/" + name + ".d") && scratch.file("src/" + name + ".d/in", "x"));
    const LocalFolder source = open_folder(scratch.path("src"));
    QVERIFY(source.valid());

    FolderReader reader(source);
    QMap<QByteArray, EntryKind> listed;
    for (const FolderEntry& entry : reader.next(10))
        listed.insert(entry.name, entry.stat.kind);
    QVERIFY(reader.at_end());
    QCOMPARE(listed, (QMap<QByteArray, EntryKind>{{name, EntryKind::File},
                                                  {name + ".d", EntryKind::Folder}}));

    const LocalResult<OpenedFile> opened = open_file(source, name);
    QVERIFY(opened.ok());
    QCOMPARE(read_all(opened.value.fd.get()), content);
    QCOMPARE(opened.value.stat.size, content.size());
    const LocalResult<LocalFolder> inner = LocalFolder::open_child(source, name + ".d");
    QVERIFY(inner.ok());
    QVERIFY(open_file(inner.value, "in").ok());

    const LocalFolder destination = open_folder(scratch.path("dst"));
    QCOMPARE(download(destination, name, content, false).cause, LocalCause::None);
    QCOMPARE(make_folder(destination, name + ".d").value, true);
    QCOMPARE(scratch.names("dst"), (QSet<QByteArray>{name, name + ".d"}));
    QCOMPARE(scratch.content("dst/" + name), content);
}

// What the engine plans with: each kind from the listing and from a look, files with their size,
// time and permissions, links with their target.
void TestLocalFiles::each_kind_is_told_apart() {
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.file("file", "12345") && scratch.folder("folder"));
    QVERIFY(scratch.link("link", "file") && scratch.link("dangling", "nowhere"));
    QVERIFY(scratch.fifo("pipe"));
    const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
    QCOMPARE(::utimensat(AT_FDCWD, scratch.path("file").constData(), times, 0), 0);
    QCOMPARE(::chmod(scratch.path("file").constData(), 0640), 0);
    QCOMPARE(::chmod(scratch.path("folder").constData(), 0750), 0);
    const EntryStat file{EntryKind::File, 5, 1'600'000'000'123'456'789, 0640};
    const LocalFolder folder = open_folder(scratch.path());

    FolderReader reader(folder);
    QMap<QByteArray, FolderEntry> listed;
    for (const FolderEntry& entry : reader.next(100))
        listed.insert(entry.name, entry);
    QVERIFY(reader.at_end() && !reader.failure().failed());
    QCOMPARE(listed.keys(), (QList<QByteArray>{"dangling", "file", "folder", "link", "pipe"}));
    QCOMPARE(listed["file"].stat, file);
    QCOMPARE(listed["folder"].stat.kind, EntryKind::Folder);
    QCOMPARE(listed["folder"].stat.mode, 0750U);
    QCOMPARE(listed["link"].stat.kind, EntryKind::Link);
    QCOMPARE(listed["dangling"].stat.kind, EntryKind::Link);
    QCOMPARE(listed["pipe"].stat.kind, EntryKind::Special);

    QCOMPARE(look(folder, "file").value.stat, file);
    QCOMPARE(look(folder, "pipe").value.stat.kind, EntryKind::Special);
    const LocalResult<EntryLook> link = look(folder, "link");
    QCOMPARE(link.value.stat.kind, EntryKind::Link);
    QCOMPARE(link.value.link_target, QByteArray("file"));
    QCOMPARE(look(folder, "dangling").value.link_target, QByteArray("nowhere"));
    QCOMPARE(look(folder, "missing").failure.cause, LocalCause::NoSuchEntry);
}

void TestLocalFiles::what_is_not_a_file_is_refused_data() {
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<LocalCause>("by_name");   // open_file, below a folder
    QTest::addColumn<LocalCause>("as_chosen"); // open_chosen_file, following a chosen link
    QTest::newRow("named pipe") << QByteArray("fifo") << LocalCause::NotRegularFile
                                << LocalCause::NotRegularFile;
    QTest::newRow("link to a file") << QByteArray("link") << LocalCause::IsLink << LocalCause::None;
    QTest::newRow("link to a named pipe")
        << QByteArray("link to fifo") << LocalCause::IsLink << LocalCause::NotRegularFile;
    QTest::newRow("dangling link")
        << QByteArray("dangling") << LocalCause::IsLink << LocalCause::NoSuchEntry;
    QTest::newRow("folder") << QByteArray("folder") << LocalCause::IsFolder << LocalCause::IsFolder;
    QTest::newRow("nothing") << QByteArray() << LocalCause::NoSuchEntry << LocalCause::NoSuchEntry;
}

// A named pipe with no writer is refused at once: a blocking open would wait for ever.
void TestLocalFiles::what_is_not_a_file_is_refused() {
    QFETCH(QByteArray, kind);
    QFETCH(LocalCause, by_name);
    QFETCH(LocalCause, as_chosen);
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.file("secret", "secret") && scratch.fifo("pipe"));
    if (kind == "fifo")
        QVERIFY(scratch.fifo("entry"));
    else if (kind == "link")
        QVERIFY(scratch.link("entry", "secret"));
    else if (kind == "link to fifo")
        QVERIFY(scratch.link("entry", "pipe"));
    else if (kind == "dangling")
        QVERIFY(scratch.link("entry", "nowhere"));
    else if (kind == "folder")
        QVERIFY(scratch.folder("entry"));
    const LocalFolder folder = open_folder(scratch.path());
    const QList<QByteArray> fifos{scratch.path("entry"), scratch.path("pipe")};

    bool waited = false;
    const LocalResult<OpenedFile> named = without_waiting<LocalResult<OpenedFile>>(
        [&] { return open_file(folder, "entry"); }, fifos, &waited);
    QVERIFY2(!waited, "the open waited for a writer");
    QCOMPARE(named.failure.cause, by_name);
    QVERIFY(!named.value.fd.valid());

    const LocalResult<OpenedFile> chosen = without_waiting<LocalResult<OpenedFile>>(
        [&] { return open_chosen_file(scratch.path("entry")); }, fifos, &waited);
    QVERIFY2(!waited, "the open waited for a writer");
    QCOMPARE(chosen.failure.cause, as_chosen);
    if (chosen.ok())
        QCOMPARE(read_all(chosen.value.fd.get()), QByteArray("secret"));
}

void TestLocalFiles::a_swap_during_the_open_is_refused_data() {
    QTest::addColumn<bool>("pipe");
    QTest::newRow("named pipe") << true;
    QTest::newRow("link elsewhere") << false;
}

// Another program swaps the file with a named pipe, or a link to a file outside, over and over
// while the file is opened: each open gives the file itself or is refused, whichever moment it
// meets, and none waits or reads through the link.
void TestLocalFiles::a_swap_during_the_open_is_refused() {
    QFETCH(bool, pipe);
    constexpr int OPENS = 2000;
    constexpr int MOST_SWAPS = 1'000'000;
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("in") && scratch.file("secret", "secret"));
    QVERIFY(scratch.file("in/entry", "mine"));
    QVERIFY(pipe ? scratch.fifo("in/other") : scratch.link("in/other", "../secret"));
    const LocalFolder folder = open_folder(scratch.path("in"));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int swap = 0; swap < MOST_SWAPS && !stop; ++swap)
            (void)::renameat2(folder.fd(), "entry", folder.fd(), "other", RENAME_EXCHANGE);
    });
    bool waited = false;
    const QList<QByteArray> outcomes = without_waiting<QList<QByteArray>>(
        [&] {
            QList<QByteArray> seen;
            for (int open = 0; open < OPENS; ++open) {
                const LocalResult<OpenedFile> opened = open_file(folder, "entry");
                seen.append(opened.ok() ? read_all(opened.value.fd.get())
                                        : QByteArray(cause_name(opened.failure.cause)));
            }
            return seen;
        },
        {scratch.path("in/entry"), scratch.path("in/other")}, &waited);
    stop = true;
    swapper.join();

    QVERIFY2(!waited, "an open waited for a writer");
    const QByteArray refusal = pipe ? "NotRegularFile" : "IsLink";
    for (const QByteArray& outcome : outcomes) {
        if (outcome != "mine" && outcome != refusal)
            QFAIL(("an open gave " + outcome).constData());
    }
}

// The top folder and a single file are followed where the person chose a link; a path that
// loops is not taken for "a link where a file should be".
void TestLocalFiles::the_chosen_top_is_followed_as_chosen() {
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("real") && scratch.file("real/in", "x"));
    QVERIFY(scratch.link("chosen", "real") && scratch.file("file", "x"));
    QVERIFY(scratch.link("loop1", "loop2") && scratch.link("loop2", "loop1"));

    const LocalResult<LocalFolder> top = LocalFolder::open_top(scratch.path("chosen"));
    QVERIFY(top.ok());
    QVERIFY(open_file(top.value, "in").ok());
    QCOMPARE(LocalFolder::open_top(scratch.path("file")).failure.cause, LocalCause::NotFolder);
    const LocalFailure loop = LocalFolder::open_top(scratch.path("loop1")).failure;
    QCOMPARE(loop, (LocalFailure{LocalCause::Other, ELOOP}));
    QCOMPARE(open_chosen_file(scratch.path("loop1")).failure, loop);
}

// Once a folder is open, swapping its name for a link to somewhere else moves nothing that is
// written: the steps go to the folder opened, and the link is refused or replaced as a name.
void TestLocalFiles::a_folder_swapped_for_a_link_keeps_writes_inside() {
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("top") && scratch.folder("top/sub"));
    QVERIFY(scratch.folder("outside") && scratch.file("outside/decoy", "decoy"));
    const LocalFolder top = open_folder(scratch.path("top"));
    const LocalResult<LocalFolder> sub = LocalFolder::open_child(top, "sub");
    QVERIFY(sub.ok());

    QCOMPARE(::rename(scratch.path("top/sub").constData(), scratch.path("top/moved").constData()),
             0);
    QVERIFY(scratch.link("top/sub", "../outside"));

    QCOMPARE(download(sub.value, "new", "new", false).cause, LocalCause::None);
    QCOMPARE(make_folder(sub.value, "made").value, true);
    QCOMPARE(scratch.names("top/moved"), (QSet<QByteArray>{"new", "made"}));
    FolderReader reader(sub.value);
    QCOMPARE(reader.next(10).size(), qsizetype(2));

    QCOMPARE(LocalFolder::open_child(top, "sub").failure.cause, LocalCause::IsLink);
    QCOMPARE(make_folder(top, "sub").failure.cause, LocalCause::IsLink);
    QCOMPARE(download(top, "sub", "file", false).cause, LocalCause::NameTaken);
    QCOMPARE(scratch.type("top/sub"), mode_t(S_IFLNK));
    QCOMPARE(download(top, "sub", "file", true).cause, LocalCause::None);
    QCOMPARE(scratch.content("top/sub"), QByteArray("file"));
    QCOMPARE(scratch.names("outside"), QSet<QByteArray>{"decoy"});
    QCOMPARE(scratch.content("outside/decoy"), QByteArray("decoy"));
}

void TestLocalFiles::commit_replaces_only_when_asked_data() {
    QTest::addColumn<QByteArray>("there");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<LocalCause>("expected");
    const struct {
        const char* row;
        const char* there;
        bool replace;
        LocalCause expected;
    } rows[] = {
        {"free name", "", false, LocalCause::None},
        {"free name, replace", "", true, LocalCause::None},
        {"file kept", "file", false, LocalCause::NameTaken},
        {"link kept", "link", false, LocalCause::NameTaken},
        {"dangling link kept", "dangling", false, LocalCause::NameTaken},
        {"folder kept", "folder", false, LocalCause::NameTaken},
        {"file replaced", "file", true, LocalCause::None},
        {"link replaced, not its target", "link", true, LocalCause::None},
        {"folder not replaced", "folder", true, LocalCause::IsFolder},
    };
    for (const auto& row : rows)
        QTest::newRow(row.row) << QByteArray(row.there) << row.replace << row.expected;
}

void TestLocalFiles::commit_replaces_only_when_asked() {
    QFETCH(QByteArray, there);
    QFETCH(bool, replace);
    QFETCH(LocalCause, expected);
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("in") && scratch.file("target", "theirs"));
    if (there == "file")
        QVERIFY(scratch.file("in/name", "theirs"));
    else if (there == "link")
        QVERIFY(scratch.link("in/name", "../target"));
    else if (there == "dangling")
        QVERIFY(scratch.link("in/name", "../nowhere"));
    else if (there == "folder")
        QVERIFY(scratch.folder("in/name"));
    const mode_t type_before = scratch.type("in/name");
    const LocalFolder folder = open_folder(scratch.path("in"));

    QByteArray temporary;
    QCOMPARE(download(folder, "name", "ours", replace, &temporary).cause, expected);
    QCOMPARE(scratch.content("target"), QByteArray("theirs"));
    QCOMPARE(scratch.type("nowhere"), mode_t(0));
    if (expected == LocalCause::None) {
        QCOMPARE(scratch.type("in/name"), mode_t(S_IFREG));
        QCOMPARE(scratch.content("in/name"), QByteArray("ours"));
        QCOMPARE(scratch.names("in"), QSet<QByteArray>{"name"});
        return;
    }
    QCOMPARE(scratch.type("in/name"), type_before);
    if (there == "file")
        QCOMPARE(scratch.content("in/name"), QByteArray("theirs"));
    // The engine removes what it wrote.
    QCOMPARE(scratch.names("in"), (QSet<QByteArray>{"name", temporary}));
    QCOMPARE(remove(folder, temporary).cause, LocalCause::None);
    QCOMPARE(scratch.names("in"), QSet<QByteArray>{"name"});
}

void TestLocalFiles::folders_are_made_and_removed_by_name_data() {
    QTest::addColumn<QByteArray>("there");
    QTest::addColumn<LocalCause>("make");
    QTest::addColumn<bool>("made");
    QTest::addColumn<LocalCause>("open");
    QTest::addColumn<LocalCause>("remove");
    QTest::addColumn<bool>("removed");
    QTest::newRow("nothing") << QByteArray() << LocalCause::None << true << LocalCause::None
                             << LocalCause::None << true;
    QTest::newRow("empty folder") << QByteArray("folder") << LocalCause::None << false
                                  << LocalCause::None << LocalCause::None << true;
    QTest::newRow("folder holding a file") << QByteArray("full folder") << LocalCause::None << false
                                           << LocalCause::None << LocalCause::None << false;
    QTest::newRow("link to a folder") << QByteArray("link") << LocalCause::IsLink << false
                                      << LocalCause::IsLink << LocalCause::NotFolder << false;
    QTest::newRow("dangling link") << QByteArray("dangling") << LocalCause::IsLink << false
                                   << LocalCause::IsLink << LocalCause::NotFolder << false;
    QTest::newRow("file") << QByteArray("file") << LocalCause::NotFolder << false
                          << LocalCause::NotFolder << LocalCause::NotFolder << false;
    QTest::newRow("named pipe") << QByteArray("fifo") << LocalCause::NotFolder << false
                                << LocalCause::NotFolder << LocalCause::NotFolder << false;
}

// A folder there already is used but not counted as made, so the run never removes it; a link
// or a file in its place is refused, and the link's target is left as it was.
void TestLocalFiles::folders_are_made_and_removed_by_name() {
    QFETCH(QByteArray, there);
    QFETCH(LocalCause, make);
    QFETCH(bool, made);
    QFETCH(LocalCause, open);
    QFETCH(LocalCause, remove);
    QFETCH(bool, removed);
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("in") && scratch.folder("target"));
    if (there == "folder")
        QVERIFY(scratch.folder("in/name"));
    else if (there == "full folder")
        QVERIFY(scratch.folder("in/name") && scratch.file("in/name/kept", "x"));
    else if (there == "link")
        QVERIFY(scratch.link("in/name", "../target"));
    else if (there == "dangling")
        QVERIFY(scratch.link("in/name", "../nowhere"));
    else if (there == "file")
        QVERIFY(scratch.file("in/name", "x"));
    else if (there == "fifo")
        QVERIFY(scratch.fifo("in/name"));
    const LocalFolder folder = open_folder(scratch.path("in"));

    const LocalResult<bool> making = make_folder(folder, "name");
    QCOMPARE(making.failure.cause, make);
    QCOMPARE(making.value, made);
    QCOMPARE(LocalFolder::open_child(folder, "name").failure.cause, open);
    const LocalResult<bool> removing = remove_folder_if_empty(folder, "name");
    QCOMPARE(removing.failure.cause, remove);
    QCOMPARE(removing.value, removed);
    QCOMPARE(scratch.names("target"), QSet<QByteArray>{});
    QCOMPARE(scratch.type("nowhere"), mode_t(0));
    if (there == "full folder")
        QCOMPARE(scratch.content("in/name/kept"), QByteArray("x"));
}

void TestLocalFiles::names_that_are_not_one_entry_are_refused_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("dot") << QByteArray(".");
    QTest::newRow("dot dot") << QByteArray("..");
    QTest::newRow("slash") << QByteArray("sub/inner");
    QTest::newRow("slash at the end") << QByteArray("sub/");
    QTest::newRow("nul") << QByteArray("sub\0inner", 9);
}

// A name from a server's listing may be anything; none reaches a sub folder, the parent, or a
// shorter name cut at a NUL.
void TestLocalFiles::names_that_are_not_one_entry_are_refused() {
    QFETCH(QByteArray, name);
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("top") && scratch.folder("top/sub"));
    QVERIFY(scratch.file("top/sub/inner", "x") && scratch.file("top/file", "x"));
    const LocalFolder folder = open_folder(scratch.path("top"));

    const QList<std::pair<const char*, LocalCause>> steps = {
        {"open_child", LocalFolder::open_child(folder, name).failure.cause},
        {"open_file", open_file(folder, name).failure.cause},
        {"look", look(folder, name).failure.cause},
        {"create_temporary", create_temporary(folder, name).failure.cause},
        {"commit from", commit(folder, name, "new", true).cause},
        {"commit to", commit(folder, "file", name, true).cause},
        {"remove", remove(folder, name).cause},
        {"remove_folder_if_empty", remove_folder_if_empty(folder, name).failure.cause},
        {"make_folder", make_folder(folder, name).failure.cause},
    };
    for (const auto& [step, cause] : steps) {
        if (cause != LocalCause::BadName)
            QFAIL((QByteArray(step) + " gave " + cause_name(cause)).constData());
    }
    QCOMPARE(scratch.names("top"), (QSet<QByteArray>{"sub", "file"}));
    QCOMPARE(scratch.names("top/sub"), QSet<QByteArray>{"inner"});
    QCOMPARE(scratch.names(), QSet<QByteArray>{"top"});
}

void TestLocalFiles::temporary_names_fit_in_255_bytes_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("mark");
    QTest::addColumn<qsizetype>("kept");        // bytes of the name the temporary keeps
    const QByteArray zhe = "\xd0\xb6";          // ж
    const QByteArray grin = "\xf0\x9f\x98\x80"; // 😀
    QTest::newRow("short") << QByteArray("report.pdf") << QByteArray("part") << qsizetype(10);
    QTest::newRow("255 ascii") << QByteArray(255, 'a') << QByteArray("part") << qsizetype(220);
    QTest::newRow("255 ascii, old") << QByteArray(255, 'a') << QByteArray("old") << qsizetype(221);
    QTest::newRow("120 x zhe") << zhe.repeated(120) << QByteArray("part") << qsizetype(220);
    QTest::newRow("a + 120 x zhe, cut inside one")
        << "a" + zhe.repeated(120) << QByteArray("part") << qsizetype(219);
    QTest::newRow("a + 60 x four bytes, cut inside one")
        << "a" + grin.repeated(60) << QByteArray("part") << qsizetype(217);
    QTest::newRow("invalid utf-8 is cut at any byte")
        << "\xff" + zhe.repeated(120) << QByteArray("part") << qsizetype(220);
    QTest::newRow("255 latin-1") << QByteArray(255, '\xe9') << QByteArray("part") << qsizetype(220);
}

// Within the 255 bytes a file system takes, whatever the encoding: created on disk to prove it.
void TestLocalFiles::temporary_names_fit_in_255_bytes() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, mark);
    QFETCH(qsizetype, kept);

    const QByteArray fixed = temporary_name(name, mark, 0xab);
    QCOMPARE(fixed, "." + name.first(kept) + ".vps-monitor-00000000000000ab." + mark);
    QVERIFY(fixed.size() <= 255);
    if (QByteArrayView(name).isValidUtf8())
        QVERIFY(QByteArrayView(fixed).isValidUtf8());
    const QByteArray drawn = temporary_name(name, mark);
    QCOMPARE(drawn.size(), fixed.size());
    QVERIFY(drawn != temporary_name(name, mark));

    if (mark != "part")
        return;
    Scratch scratch;
    QVERIFY(scratch.valid());
    const LocalFolder folder = open_folder(scratch.path());
    const LocalResult<TemporaryFile> made = create_temporary(folder, name);
    QCOMPARE(made.failure.cause, LocalCause::None);
    QCOMPARE(scratch.names(), QSet<QByteArray>{made.value.name});
    QVERIFY(made.value.name.startsWith("." + name.first(kept) + ".vps-monitor-"));
    QVERIFY(made.value.name.size() <= 255);
}

// A download's file appears, hidden beside its name, with the permissions any new file of the
// person's gets: 0666 less their umask, not a private 0600.
void TestLocalFiles::the_temporary_is_hidden_and_takes_the_umask() {
    Scratch scratch;
    QVERIFY(scratch.valid());
    const LocalFolder folder = open_folder(scratch.path());
    const mode_t before = ::umask(027);
    const LocalResult<TemporaryFile> made = create_temporary(folder, "name");
    (void)::umask(before);
    QVERIFY(made.ok());
    QVERIFY(made.value.name.startsWith(".name.vps-monitor-") && made.value.name.endsWith(".part"));
    struct stat status {};
    QCOMPARE(::fstat(made.value.fd.get(), &status), 0);
    QCOMPARE(status.st_mode & 07777U, 0640U);
}

// A full disk is said as such; a descriptor already closed is not taken for a good close.
void TestLocalFiles::a_failed_write_is_said() {
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full.valid())
        QSKIP("no /dev/full here");
    QCOMPARE(write_all(full.get(), "data"), (LocalFailure{LocalCause::NoSpace, ENOSPC}));
    QCOMPARE(close_written(full).cause, LocalCause::None);
    QVERIFY(!full.valid());
    QCOMPARE(close_written(full), (LocalFailure{LocalCause::Other, EBADF}));
}

void TestLocalFiles::a_file_changed_while_read_is_seen_data() {
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<LocalCause>("expected");
    QTest::newRow("untouched") << QByteArray() << LocalCause::None;
    QTest::newRow("appended to") << QByteArray("append") << LocalCause::Changed;
    QTest::newRow("rewritten in place, same size") << QByteArray("rewrite") << LocalCause::Changed;
    QTest::newRow("truncated") << QByteArray("truncate") << LocalCause::Changed;
    // The open file is the version read, whole, whatever now has its name.
    QTest::newRow("replaced under its name") << QByteArray("replace") << LocalCause::None;
}

void TestLocalFiles::a_file_changed_while_read_is_seen() {
    QFETCH(QByteArray, change);
    QFETCH(LocalCause, expected);
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.file("file", "version one"));
    // A time long past, so that a write now gives another one whatever the clock's grain.
    const timespec past[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, scratch.path("file").constData(), past, 0), 0);
    const LocalFolder folder = open_folder(scratch.path());
    const LocalResult<OpenedFile> opened = open_file(folder, "file");
    QVERIFY(opened.ok());
    QCOMPARE(read_all(opened.value.fd.get()), QByteArray("version one"));

    const QByteArray path = scratch.path("file");
    if (change == "append") {
        UniqueFd out(::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC));
        QCOMPARE(::write(out.get(), "!", 1), ssize_t(1));
    } else if (change == "rewrite") {
        UniqueFd out(::open(path.constData(), O_WRONLY | O_CLOEXEC));
        QCOMPARE(::pwrite(out.get(), "VERSION", 7, 0), ssize_t(7));
    } else if (change == "truncate") {
        QCOMPARE(::truncate(path.constData(), 3), 0);
    } else if (change == "replace") {
        QVERIFY(scratch.file("new", "version two"));
        QCOMPARE(::rename(scratch.path("new").constData(), path.constData()), 0);
    }
    QCOMPARE(unchanged_since_open(opened.value).cause, expected);
}

// A folder far larger than one chunk, read while names are added and removed between chunks
// and while a second reader reads it too: each name that stays is given exactly once to each
// reader, and no name twice.
void TestLocalFiles::a_big_folder_read_in_chunks_gives_each_name_once() {
    constexpr int NAMES = 30'000;
    constexpr qsizetype CHUNK = 777;
    constexpr qsizetype SECOND_CHUNK = CHUNK / 3;
    constexpr int MOST_CHUNKS = NAMES / SECOND_CHUNK + 100;
    Scratch scratch;
    QVERIFY(scratch.valid() && scratch.folder("big"));
    const LocalFolder folder = open_folder(scratch.path("big"));
    QSet<QByteArray> staying;
    for (int i = 0; i < NAMES; ++i) {
        const QByteArray name = "n" + QByteArray::number(i);
        UniqueFd fd(::openat(folder.fd(), name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        QVERIFY(fd.valid());
        if (i % 100 != 0)
            staying.insert(name);
    }

    FolderReader first(folder);
    FolderReader second(folder);
    QCOMPARE(first.next(0).size(), qsizetype(0));
    QVERIFY(!first.at_end());
    std::map<QByteArray, int> seen_first;
    std::map<QByteArray, int> seen_second;
    for (int chunk = 0; chunk < MOST_CHUNKS && !(first.at_end() && second.at_end()); ++chunk) {
        for (const FolderEntry& entry : first.next(CHUNK))
            ++seen_first[entry.name];
        for (const FolderEntry& entry : second.next(SECOND_CHUNK))
            ++seen_second[entry.name];
        const QByteArray gone = "n" + QByteArray::number(chunk * 100);
        const QByteArray added = "added" + QByteArray::number(chunk);
        QCOMPARE(::unlinkat(folder.fd(), gone.constData(), 0), 0);
        UniqueFd fd(::openat(folder.fd(), added.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        QVERIFY(fd.valid());
    }
    QVERIFY(first.at_end() && second.at_end());
    QVERIFY(!first.failure().failed() && !second.failure().failed());
    QVERIFY(first.next(CHUNK).isEmpty());
    for (const auto* seen : {&seen_first, &seen_second}) {
        for (const auto& [name, times] : *seen) {
            if (times != 1)
                QFAIL((name + " was given " + QByteArray::number(times) + " times").constData());
        }
        for (const QByteArray& name : staying) {
            if (!seen->contains(name))
                QFAIL((name + " was not given").constData());
        }
    }
}

QTEST_GUILESS_MAIN(TestLocalFiles)
#include "tst_local_files.moc"
