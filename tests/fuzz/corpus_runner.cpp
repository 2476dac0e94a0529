// Runs the fuzz entry over the seed corpus and over large inputs of the shapes that would show
// super-linear work (long runs of digits, of white space, of markers and of separators). A scan
// that is not linear makes this test run into its time limit.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const QByteArray& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.constData()),
                           static_cast<std::size_t>(input.size()));
}

QByteArray section(const char* name, const QByteArray& body) {
    return QByteArray("[[") + name + "]]\n" + body + "\n";
}

} // namespace

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const QDir dir(QString::fromLocal8Bit(argv[i]));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
                return 1;
            }
            run(file.readAll());
            ++files;
        }
    }
    constexpr qsizetype BIG = 1 << 20;
    const QByteArray digits(BIG, '7');
    const QByteArray spaces(BIG, ' ');
    run(section("CPU", digits + " i" + digits + " wa"));
    run(section("CPU", QByteArray(BIG, ',') + " id"));
    run(section("CPU", "1" + spaces + "x id"));
    run(section("MEM", "MemTotal:" + spaces + "MemTotal:" + digits));
    run(section("STATIC", "k\n" + QByteArray(BIG, '"') + "\n1"));
    run(section("NET", "eth0:" + QByteArray(BIG, ':')));
    run(section("PROCESSES", spaces + "a b c d e f g h i j k" + spaces));
    run(section("DOCKER", QByteArray(BIG, '|')));
    run(QByteArray("[[").repeated(BIG / 2));
    run(QByteArray("\n[[MEM]]").repeated(BIG / 8));
    run(QByteArray("\xf0\x9f", 2).repeated(BIG / 2));
    std::printf("%d corpus files and 11 large inputs parsed\n", files);
    return files > 0 ? 0 : 1;
}
