#include "file_bytes.h"
#include "file_failure.h"
#include "server_monitor_fixture.h"
#include "transfer_control.h"
#include "tree_transfer.h"
#include "utf8_text.h"
#include "vps_monitor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(ItemState)
Q_DECLARE_METATYPE(FileFailure::Cause)

namespace {

constexpr std::chrono::milliseconds REPLY_LIMIT{2000};
// How long a cancelled upload's file may take to go from the server.
constexpr int SETTLE_MS = 10000;

// The queue as a test plays it: items given in order, answers to conflicts by file name (the
// last path element; Skip when none is given) with an "all" answer kept as the queue keeps it,
// and everything the run says kept to be looked at.
class TestSource : public TransferSource {
  public:
    std::deque<TransferItem> waiting;
    std::map<QString, ConflictAnswer> given;
    std::function<void(const TransferItem&)> on_started;
    QStringList asked;
    QList<TransferItem> started;
    QList<std::pair<TransferItem, ItemReport>> finished;

    std::optional<TransferItem> next_item() override {
        if (waiting.empty())
            return std::nullopt;
        TransferItem item = waiting.front();
        waiting.pop_front();
        return item;
    }
    std::optional<ConflictAnswer> ask(const ConflictQuestion& question) override {
        if (all_)
            return *all_;
        const QString& name = question.path;
        asked << name;
        const auto found = given.find(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1));
        const ConflictAnswer answer = found == given.end() ? ConflictAnswer::Skip : found->second;
        if (answer == ConflictAnswer::ReplaceAll || answer == ConflictAnswer::SkipAll)
            all_ = answer;
        return answer;
    }
    std::vector<std::pair<quint64, ConflictAnswer>> answers() override { return {}; }
    void withdraw(quint64) override {}
    void item_started(const TransferItem& item) override {
        started << item;
        if (on_started)
            on_started(item);
    }
    void item_finished(const TransferItem& item, const ItemReport& report) override {
        finished.append({item, report});
    }

    TransferItem& add(TransferDirection direction, const QString& source,
                      const QString& destination) {
        return waiting.emplace_back(TransferItem{direction, source, destination});
    }
    // The report of the item whose source is this.
    ItemReport report(const QString& source) const {
        for (const auto& [item, report] : finished) {
            if (item.source == source)
                return report;
        }
        return {ItemState::Done, -1};
    }

  private:
    std::optional<ConflictAnswer> all_;
};

QStringList names(std::initializer_list<const char*> texts) {
    QStringList list;
    for (const char* text : texts)
        list << QString::fromUtf8(text);
    return list;
}

// Paths are made through encode_utf8_exact, so that a lone surrogate U+DC80..U+DCFF in a test's
// name stands for a byte that is no UTF-8.
QByteArray exact(const QString& path) {
    return encode_utf8_exact(path);
}

// Makes a tree below root from lines: "d:path" a folder (with its parents), "f:path:size" a file
// of random bytes, "l:path->target" a link, "p:path" a named pipe.
bool build(const QString& root, const QStringList& lines) {
    for (const QString& line : lines) {
        const QString what = line.mid(2);
        const QString path = root + QLatin1Char('/') + what.section(QLatin1Char(':'), 0, 0);
        bool made = true;
        switch (line.at(0).unicode()) {
        case 'd':
            made = QDir().mkpath(path);
            break;
        case 'f': {
            const QByteArray bytes = random_bytes(what.section(QLatin1Char(':'), 1).toLongLong());
            const int fd = ::open(exact(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            made = fd >= 0 && ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) ==
                                  bytes.size();
            if (fd >= 0)
                ::close(fd);
            break;
        }
        case 'l': {
            const QString link = root + QLatin1Char('/') + what.section(QStringLiteral("->"), 0, 0);
            made = ::symlink(exact(what.section(QStringLiteral("->"), 1)).constData(),
                             exact(link).constData()) == 0;
            break;
        }
        case 'p':
            made = ::mkfifo(exact(path).constData(), 0644) == 0;
            break;
        default:
            made = false;
        }
        if (!made) {
            qWarning("cannot make %s", qPrintable(line));
            return false;
        }
    }
    return true;
}

// What is below root, sorted, links not followed: "a/" a folder, "a" a file, "a@" a link,
// "a|" anything else.
QStringList tree_of(const QString& root) {
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString path = QDir(root).relativeFilePath(info.filePath());
        if (info.isSymLink())
            path += QLatin1Char('@');
        else if (info.isDir())
            path += QLatin1Char('/');
        else if (!info.isFile())
            path += QLatin1Char('|');
        entries << path;
    }
    entries.sort();
    return entries;
}

// Gives the tree to the server's login account, which may not be the one the tests run as.
void give_to_login(const QString& root, const QString& home) {
    struct stat owner {};
    if (::stat(exact(home).constData(), &owner) != 0)
        return;
    (void)::lchown(exact(root).constData(), owner.st_uid, owner.st_gid);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        (void)::lchown(exact(it.next()).constData(), owner.st_uid, owner.st_gid);
}

// Sets an item's cancel from another thread once some of its bytes have moved.
class CancelOnceMoving {
  public:
    explicit CancelOnceMoving(std::vector<std::shared_ptr<TransferControl>> controls)
        : thread_([this, controls = std::move(controls)] {
              const auto until = std::chrono::steady_clock::now() + 60s;
              while (!over_ && std::chrono::steady_clock::now() < until) {
                  for (const auto& control : controls) {
                      if (control->done.load() > 0)
                          control->cancelled = true;
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~CancelOnceMoving() {
        over_ = true;
        thread_.join();
    }
    CancelOnceMoving(const CancelOnceMoving&) = delete;
    CancelOnceMoving& operator=(const CancelOnceMoving&) = delete;

  private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

} // namespace

// Whole folders and many files, both ways, against the real server: what lands at the
// destination, what is left out and said, and what a cancel leaves.
class TestTreeTransfer : public QObject, private ServerMonitorFixture {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void a_tree_is_copied_data();
    void a_tree_is_copied();
    void a_name_taken_gets_its_answer_data();
    void a_name_taken_gets_its_answer();
    void a_file_where_a_folder_is_fails_alone_data();
    void a_file_where_a_folder_is_fails_alone();
    void a_file_that_fails_leaves_the_rest_copied_data();
    void a_file_that_fails_leaves_the_rest_copied();
    void several_items_share_a_run_and_a_cancel_stops_one();
    void folders_of_one_name_merge_data();
    void folders_of_one_name_merge();
    void without_a_connection_every_item_fails();

  private:
    // The two sides of a test: the tree copied from, and the folder it goes into.
    QString source_root(bool upload) const {
        return upload ? local_.filePath(QStringLiteral("src")) : on_server(QStringLiteral("src"));
    }
    QString destination_root(bool upload) const {
        return upload ? on_server(QStringLiteral("dst")) : local_.filePath(QStringLiteral("dst"));
    }
    // Builds lines below the side's root, given to the login when on the server.
    bool build_on(const QString& root, const QStringList& lines) {
        const bool built = build(root, lines);
        if (root.startsWith(server_.home_dir()))
            give_to_login(root, server_.home_dir());
        return built;
    }
    bool build_on(const QString& root, std::initializer_list<const char*> lines) {
        return build_on(root, names(lines));
    }
    static TransferDirection direction(bool upload) {
        return upload ? TransferDirection::Upload : TransferDirection::Download;
    }
};

void TestTreeTransfer::initTestCase() {
    start_and_connect();
    monitor_->set_file_reply_limit(REPLY_LIMIT);
}

void TestTreeTransfer::init() {
    connect_again_if_lost();
    for (const bool upload : {false, true}) {
        // rm, as QDir cannot name a file whose name is no UTF-8.
        QCOMPARE(
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), source_root(upload),
                                                     destination_root(upload)}),
            0);
        QVERIFY(build_on(source_root(upload), {QStringLiteral("d:.")}));
        QVERIFY(build_on(destination_root(upload), {QStringLiteral("d:.")}));
    }
}

void TestTreeTransfer::cleanup() {
    warn_with_server_log();
}

void TestTreeTransfer::a_tree_is_copied_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QStringList>("tree");     // below the source root; the item is "t"
    QTest::addColumn<QStringList>("expected"); // below the destination afterwards
    QTest::addColumn<QList<qint64>>("counts"); // files, folders, links, special, over_limit
    QTest::addColumn<ItemState>("state");

    QStringList deep{QStringLiteral("d:t")};
    QStringList deep_made{QStringLiteral("t/")};
    QString level = QStringLiteral("t");
    for (int depth = 2; depth <= MAX_TREE_DEPTH + 1; ++depth) {
        level += QStringLiteral("/l") + QString::number(depth);
        deep << QStringLiteral("d:") + level;
        if (depth <= MAX_TREE_DEPTH)
            deep_made << level + QLatin1Char('/');
    }
    deep << QStringLiteral("f:") + level + QStringLiteral("/f:1");
    deep_made.sort();

    for (const bool upload : {false, true}) {
        const char* way = upload ? "up" : "down";
        QTest::addRow("%s: an empty folder", way)
            << upload << names({"d:t"}) << names({"t/"}) << QList<qint64>{0, 1, 0, 0, 0}
            << ItemState::Done;
        QTest::addRow("%s: nested folders, files of several sizes", way)
            << upload
            << names({"d:t/x/y", "d:t/e", "f:t/a:0", "f:t/b:5000", "f:t/x/y/c:300000",
                      "f:t/.hidden:7"})
            << names({"t/", "t/.hidden", "t/a", "t/b", "t/e/", "t/x/", "t/x/y/", "t/x/y/c"})
            << QList<qint64>{4, 4, 0, 0, 0} << ItemState::Done;
        QTest::addRow("%s: links inside, one to a folder outside", way)
            << upload
            << names({"d:t", "f:t/a:10", "l:t/la->a", "d:outside", "f:outside/o:10",
                      "l:t/out->../outside", "l:t/nowhere->missing"})
            << names({"t/", "t/a"}) << QList<qint64>{1, 1, 3, 0, 0} << ItemState::Skipped;
        QTest::addRow("%s: a named pipe inside", way)
            << upload << names({"d:t", "f:t/a:10", "p:t/fifo"}) << names({"t/", "t/a"})
            << QList<qint64>{1, 1, 0, 1, 0} << ItemState::Skipped;
        QTest::addRow("%s: deeper than the bound", way)
            << upload << deep << deep_made << QList<qint64>{0, MAX_TREE_DEPTH, 0, 0, 1}
            << ItemState::Skipped;
        QTest::addRow("%s: a single file", way) << upload << names({"f:t:70000"}) << names({"t"})
                                                << QList<qint64>{1, 0, 0, 0, 0} << ItemState::Done;
    }
    // A name on the server keeps its bytes there; a local copy gets a name safe to show.
    const QString odd = QStringLiteral("a") + QChar(0xDCFF) + QStringLiteral("b\x01 c");
    QTest::addRow("down: a name with odd bytes")
        << false
        << QStringList{QStringLiteral("d:t"), QStringLiteral("f:t/") + odd + QStringLiteral(":10")}
        << QStringList{QStringLiteral("t/"), QStringLiteral("t/a\u00ffb_ c")}
        << QList<qint64>{1, 1, 0, 0, 0} << ItemState::Done;
    const QString taken = QStringLiteral("-n\n\u00e9 \\x");
    QTest::addRow("up: a name with odd characters")
        << true
        << QStringList{QStringLiteral("d:t"),
                       QStringLiteral("f:t/") + taken + QStringLiteral(":10")}
        << QStringList{QStringLiteral("t/"), QStringLiteral("t/") + taken}
        << QList<qint64>{1, 1, 0, 0, 0} << ItemState::Done;
}

void TestTreeTransfer::a_tree_is_copied() {
    QFETCH(bool, upload);
    QFETCH(QStringList, tree);
    QFETCH(QStringList, expected);
    QFETCH(QList<qint64>, counts);
    QFETCH(ItemState, state);
    const QString from = source_root(upload);
    const QString to = destination_root(upload);
    QVERIFY(build_on(from, tree));

    TestSource source;
    const TransferItem& item = source.add(direction(upload), from + QStringLiteral("/t"), to);
    const std::shared_ptr<TransferControl> control = item.control;
    monitor_->transfer(source);

    QCOMPARE(source.started.size(), 1);
    QCOMPARE(source.finished.size(), 1);
    const ItemReport report = source.finished.first().second;
    QCOMPARE(tree_of(to), expected);
    qint64 bytes = 0;
    for (const QString& path : expected) {
        if (!path.endsWith(QLatin1Char('/')) && !path.contains(QChar(0xFF))) {
            QCOMPARE(read_bytes(to + QLatin1Char('/') + path),
                     read_bytes(from + QLatin1Char('/') + path));
            bytes += QFileInfo(to + QLatin1Char('/') + path).size();
        }
    }
    QCOMPARE((QList<qint64>{report.files, report.folders, report.links, report.special,
                            report.over_limit}),
             counts);
    QCOMPARE(report.state, state);
    QCOMPARE(report.failed, 0);
    QVERIFY(!report.first_failure.failed());
    QVERIFY(report.seconds >= 0);
    if (!QTest::currentDataTag() || !QByteArray(QTest::currentDataTag()).contains("odd")) {
        QCOMPARE(report.bytes, bytes);
        QCOMPARE(control->total.load(), bytes);
        QCOMPARE(control->done.load(), bytes);
    }
}

void TestTreeTransfer::a_name_taken_gets_its_answer_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QStringList>("answers"); // "name=answer" ("R", "S", "RA", "SA")
    QTest::addColumn<QString>("replaced");    // the files that hold the new content
    QTest::addColumn<qint64>("asked");
    QTest::addColumn<ItemState>("state");
    for (const bool upload : {false, true}) {
        const char* way = upload ? "up" : "down";
        QTest::addRow("%s: each its own answer", way)
            << upload << names({"a=R", "b=S", "c=R"}) << "ac" << qint64{3} << ItemState::Skipped;
        QTest::addRow("%s: replace all", way)
            << upload << names({"a=RA", "b=RA", "c=RA"}) << "abc" << qint64{1} << ItemState::Done;
        QTest::addRow("%s: skip all", way)
            << upload << names({"a=SA", "b=SA", "c=SA"}) << "" << qint64{1} << ItemState::Skipped;
    }
}

// The destination's folder is used as it is; each file there already is asked about once,
// unless an "all" answer came before it.
void TestTreeTransfer::a_name_taken_gets_its_answer() {
    QFETCH(bool, upload);
    QFETCH(QStringList, answers);
    QFETCH(QString, replaced);
    QFETCH(qint64, asked);
    QFETCH(ItemState, state);
    const QString from = source_root(upload);
    const QString to = destination_root(upload);
    QVERIFY(build_on(from, {"d:t/sub", "f:t/a:100", "f:t/b:200", "f:t/sub/c:300", "f:t/new:5"}));
    QVERIFY(build_on(to, {"d:t/sub", "f:t/a:1", "f:t/b:2", "f:t/sub/c:3", "f:t/old:4"}));
    const std::map<QString, QByteArray> before{
        {QStringLiteral("a"), read_bytes(to + QStringLiteral("/t/a"))},
        {QStringLiteral("b"), read_bytes(to + QStringLiteral("/t/b"))},
        {QStringLiteral("c"), read_bytes(to + QStringLiteral("/t/sub/c"))}};

    TestSource source;
    const std::map<QString, ConflictAnswer> codes{
        {QStringLiteral("R"), ConflictAnswer::Replace},
        {QStringLiteral("S"), ConflictAnswer::Skip},
        {QStringLiteral("RA"), ConflictAnswer::ReplaceAll},
        {QStringLiteral("SA"), ConflictAnswer::SkipAll}};
    for (const QString& answer : answers)
        source.given[answer.section(QLatin1Char('='), 0, 0)] =
            codes.at(answer.section(QLatin1Char('='), 1));
    const std::shared_ptr<TransferControl> control =
        source.add(direction(upload), from + QStringLiteral("/t"), to).control;
    monitor_->transfer(source);

    QCOMPARE(source.finished.size(), 1);
    const ItemReport report = source.finished.first().second;
    QCOMPARE(source.asked.size(), asked);
    qint64 bytes = 5; // t/new
    for (const QChar name : replaced)
        bytes += 100 * (name.unicode() - u'a' + 1);
    QCOMPARE(report.bytes, bytes);
    // A replaced file counts in the item's progress as any other.
    QCOMPARE(control->done.load(), report.bytes);
    QCOMPARE(control->total.load(), report.bytes);
    for (const QString& name : source.asked)
        QVERIFY2(name.startsWith(to + QStringLiteral("/t/")), qPrintable(name));
    QCOMPARE(tree_of(to), (names({"t/", "t/a", "t/b", "t/new", "t/old", "t/sub/", "t/sub/c"})));
    for (const QString& path :
         {QStringLiteral("t/a"), QStringLiteral("t/b"), QStringLiteral("t/sub/c")}) {
        const QString name = path.section(QLatin1Char('/'), -1);
        const QByteArray now = read_bytes(to + QLatin1Char('/') + path);
        if (replaced.contains(name))
            QCOMPARE(now, read_bytes(from + QLatin1Char('/') + path));
        else
            QCOMPARE(now, before.at(name));
    }
    QCOMPARE(read_bytes(to + QStringLiteral("/t/new")),
             read_bytes(from + QStringLiteral("/t/new")));
    QCOMPARE(report.files, 1 + replaced.size());
    QCOMPARE(report.conflicts, 3 - replaced.size());
    QCOMPARE(report.folders, 0); // both folders were there
    QCOMPARE(report.state, state);
}

void TestTreeTransfer::a_file_where_a_folder_is_fails_alone_data() {
    QTest::addColumn<bool>("upload");
    QTest::newRow("down") << false;
    QTest::newRow("up") << true;
}

// A folder where the source has a file, or a file where it has a folder: that entry fails and
// the rest is copied; nothing is asked, as nothing can be replaced.
void TestTreeTransfer::a_file_where_a_folder_is_fails_alone() {
    QFETCH(bool, upload);
    const QString from = source_root(upload);
    const QString to = destination_root(upload);
    QVERIFY(build_on(from, {"d:t/d", "f:t/d/in:10", "f:t/e:10", "f:t/ok:10"}));
    QVERIFY(build_on(to, {"d:t/e", "f:t/d:10"}));

    TestSource source;
    source.add(direction(upload), from + QStringLiteral("/t"), to);
    monitor_->transfer(source);

    QCOMPARE(source.finished.size(), 1);
    const ItemReport report = source.finished.first().second;
    QVERIFY(source.asked.isEmpty());
    QCOMPARE(tree_of(to), (names({"t/", "t/d", "t/e/", "t/ok"})));
    QCOMPARE(report.state, ItemState::Failed);
    QCOMPARE(report.failed, 2);
    QCOMPARE(report.files, 1);
    QVERIFY(report.first_failure.cause == FileFailure::Cause::IsFolder ||
            report.first_failure.cause == FileFailure::Cause::Refused);
    QVERIFY(report.first_failed_name == QStringLiteral("t/d") ||
            report.first_failed_name == QStringLiteral("t/e"));
}

void TestTreeTransfer::a_file_that_fails_leaves_the_rest_copied_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("unreadable"); // otherwise gone since the walk
    QTest::addColumn<FileFailure::Cause>("cause");
    using enum FileFailure::Cause;
    QTest::newRow("down: unreadable") << false << true << PermissionDenied;
    QTest::newRow("up: unreadable") << true << true << LocalRead;
    QTest::newRow("down: gone") << false << false << NoSuchFile;
    QTest::newRow("up: gone") << true << false << LocalRead;
}

// A file that cannot be read when its turn comes fails alone, and says which it was and why.
// One gone since the walk fails so for every account: the tests may run as root, who reads
// every local file.
void TestTreeTransfer::a_file_that_fails_leaves_the_rest_copied() {
    QFETCH(bool, upload);
    QFETCH(bool, unreadable);
    QFETCH(FileFailure::Cause, cause);
    if (upload && unreadable && ::geteuid() == 0)
        QSKIP("root reads every local file");
    const QString from = source_root(upload);
    const QString to = destination_root(upload);
    QVERIFY(build_on(from,
                     {"d:t/sub", "f:t/a:10", "f:t/sub/secret:10", "f:t/sub/z:10", "f:second:10"}));
    if (unreadable)
        QVERIFY(QFile::setPermissions(from + QStringLiteral("/t/sub/secret"), {}));

    TestSource source;
    const QString tree = from + QStringLiteral("/t");
    const QString second = from + QStringLiteral("/second");
    source.add(direction(upload), tree, to);
    source.add(direction(upload), second, to);
    // The run walks the items waiting before it copies their files: once the second begins,
    // the first's files are all found.
    source.on_started = [&](const TransferItem& item) {
        if (item.source == second && !unreadable)
            QFile::remove(tree + QStringLiteral("/sub/secret"));
    };
    monitor_->transfer(source);

    QCOMPARE(source.finished.size(), 2);
    const ItemReport report = source.report(tree);
    QCOMPARE(report.state, ItemState::Failed);
    QCOMPARE(report.failed, 1);
    QCOMPARE(report.files, 2);
    QCOMPARE(report.first_failure.cause, cause);
    QCOMPARE(report.first_failed_name, QStringLiteral("t/sub/secret"));
    QCOMPARE(source.report(second).state, ItemState::Done);
    QCOMPARE(tree_of(to), (names({"second", "t/", "t/a", "t/sub/", "t/sub/z"})));
}

// One run takes items of both ways; an item cancelled while its file moves ends Cancelled with
// nothing half-written on either side, and the run goes on with the next item.
void TestTreeTransfer::several_items_share_a_run_and_a_cancel_stops_one() {
    constexpr qint64 LARGE = 256LL * 1024 * 1024;
    for (const bool upload : {false, true}) {
        QVERIFY(build_on(source_root(upload), {"d:t/x", "f:t/x/a:1000", "f:one:20", "f:large:0"}));
        QFile large(source_root(upload) + QStringLiteral("/large"));
        QVERIFY(large.resize(LARGE)); // sparse: quick to read
    }
    TestSource source;
    std::vector<std::shared_ptr<TransferControl>> cancelled;
    for (const bool upload : {false, true}) {
        const QString from = source_root(upload);
        const QString to = destination_root(upload);
        source.add(direction(upload), from + QStringLiteral("/one"), to);
        cancelled.push_back(
            source.add(direction(upload), from + QStringLiteral("/large"), to).control);
        source.add(direction(upload), from + QStringLiteral("/missing"), to);
        source.add(direction(upload), from + QStringLiteral("/t"), to);
    }
    {
        const CancelOnceMoving cancel(cancelled);
        monitor_->transfer(source);
    }

    QCOMPARE(source.started.size(), 8);
    QCOMPARE(source.finished.size(), 8);
    for (const bool upload : {false, true}) {
        const QString from = source_root(upload);
        QCOMPARE(source.report(from + QStringLiteral("/one")).state, ItemState::Done);
        QCOMPARE(source.report(from + QStringLiteral("/t")).state, ItemState::Done);
        QCOMPARE(source.report(from + QStringLiteral("/t")).files, 1);
        QCOMPARE(source.report(from + QStringLiteral("/large")).state, ItemState::Cancelled);
        const ItemReport missing = source.report(from + QStringLiteral("/missing"));
        QCOMPARE(missing.state, ItemState::Failed);
        QCOMPARE(missing.first_failed_name, QStringLiteral("missing"));
        QCOMPARE(missing.first_failure.cause,
                 upload ? FileFailure::Cause::LocalRead : FileFailure::Cause::NoSuchFile);
        // No temporary stays: a cancelled upload's file goes from the server soon after.
        const QStringList landed = names({"one", "t/", "t/x/", "t/x/a"});
        QTRY_COMPARE_WITH_TIMEOUT(tree_of(destination_root(upload)), landed, SETTLE_MS);
    }
}

void TestTreeTransfer::folders_of_one_name_merge_data() {
    a_file_where_a_folder_is_fails_alone_data();
}

// Two items of one name into one folder in the same run: the second uses the folder the first
// made, as it would one that was there.
void TestTreeTransfer::folders_of_one_name_merge() {
    QFETCH(bool, upload);
    const QString from = source_root(upload);
    const QString to = destination_root(upload);
    QVERIFY(build_on(from, {"d:t", "f:t/a:10", "d:other/t", "f:other/t/b:10"}));
    TestSource source;
    source.add(direction(upload), from + QStringLiteral("/t"), to);
    source.add(direction(upload), from + QStringLiteral("/other/t"), to);
    monitor_->transfer(source);

    QCOMPARE(source.finished.size(), 2);
    QCOMPARE(source.finished[0].second.state, ItemState::Done);
    QCOMPARE(source.finished[1].second.state, ItemState::Done);
    QCOMPARE(source.finished[0].second.folders + source.finished[1].second.folders, 1);
    QCOMPARE(tree_of(to), (names({"t/", "t/a", "t/b"})));
}

void TestTreeTransfer::without_a_connection_every_item_fails() {
    VPSMonitor unconnected(server_.host(), server_.user(), server_.client_key_path(),
                           server_.port());
    TestSource source;
    source.add(TransferDirection::Download, QStringLiteral("/etc/hostname"), local_.path());
    source.add(TransferDirection::Upload, local_.path(), QStringLiteral("/tmp"));
    unconnected.transfer(source);
    QCOMPARE(source.started.size(), 2);
    QCOMPARE(source.finished.size(), 2);
    for (const auto& [item, report] : source.finished) {
        QCOMPARE(report.state, ItemState::Failed);
        QCOMPARE(report.first_failure.cause, FileFailure::Cause::NoConnection);
        QCOMPARE(report.failed, 1);
    }
    QCOMPARE(source.finished.first().second.first_failed_name, QStringLiteral("hostname"));
}

QTEST_GUILESS_MAIN(TestTreeTransfer)
#include "tst_tree_transfer.moc"
