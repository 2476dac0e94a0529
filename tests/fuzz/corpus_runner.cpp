// Runs a fuzz entry over its seed corpus and over large inputs of the shapes that would show
// super-linear work (large_inputs, beside each entry). A scan that is not linear makes this test
// run into its time limit.

#include "large_inputs.h"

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
    const QList<QByteArray> large = large_inputs();
    for (const QByteArray& input : large)
        run(input);
    std::printf("%d corpus files and %lld large inputs parsed\n", files,
                static_cast<long long>(large.size()));
    return files > 0 ? 0 : 1;
}
