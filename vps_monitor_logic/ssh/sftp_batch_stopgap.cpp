// A sequential stand-in for the batch transfers: one file after another through download() and
// upload(), until the pipelined batch takes its place.

#include "control_relay.h"
#include "ssh/sftp_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <cstdio>

namespace {

// A name beside the local file that no other file has: the finished download waits there for
// its own name.
QString waiting_name(const QString& local) {
    const QFileInfo info(local);
    return info.dir().filePath(
        QStringLiteral(".%1.vpsmon-%2.part")
            .arg(info.fileName())
            .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
}

// Gives the finished file its name: over a file there only when replace is set.
FileFailure give_name(const QString& waiting, const QString& local, bool replace) {
    const bool named = replace ? std::rename(QFile::encodeName(waiting).constData(),
                                             QFile::encodeName(local).constData()) == 0
                               : QFile::rename(waiting, local); // never replaces
    if (named)
        return {};
    QFile::remove(waiting);
    if (QFileInfo(local).isDir())
        return {FileFailure::Cause::IsFolder};
    return {replace ? FileFailure::Cause::LocalWrite : FileFailure::Cause::Refused};
}

} // namespace

bool SftpSession::download_batch(const NextFile& next, const FileFinished& finished) {
    while (!broken()) {
        const std::optional<BatchFile> file = next();
        if (!file)
            return true;
        FileFailure why;
        const QString waiting = waiting_name(file->local);
        QSaveFile sink(waiting);
        if (!sink.open(QIODevice::WriteOnly)) {
            finished(*file, {FileFailure::Cause::LocalWrite});
            continue;
        }
        bool copied = false;
        {
            TransferControl step;
            const ControlRelay relay(*file->control, step);
            copied = download(file->remote, sink, &step, &why);
        }
        if (!copied) {
            sink.cancelWriting();
        } else if (!sink.commit()) {
            why = {FileFailure::Cause::LocalWrite};
        } else {
            why = give_name(waiting, file->local, file->replace);
        }
        finished(*file, why);
    }
    return false;
}

// A file that appeared on the server since the caller looked is replaced here, which the
// pipelined batch does not do.
bool SftpSession::upload_batch(const NextFile& next, const FileFinished& finished) {
    while (!broken()) {
        const std::optional<BatchFile> file = next();
        if (!file)
            return true;
        QFile source(file->local);
        if (!source.open(QIODevice::ReadOnly)) {
            finished(*file, {FileFailure::Cause::LocalRead});
            continue;
        }
        FileFailure why;
        {
            TransferControl step;
            const ControlRelay relay(*file->control, step);
            (void)upload(source, file->remote, &step, &why);
        }
        finished(*file, why);
    }
    return false;
}
