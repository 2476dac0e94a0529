// The words the transfer queue says when an item or a run ends.

#include "file_failure.h"
#include "transfer_progress.h"
#include "transfer_queue.h"
#include "utf8_text.h"

#include <QLocale>
#include <QStringList>

namespace {

// Words the totals of one item or a whole run as a single line of English. The summary tries its
// shapes in order: everything cancelled with nothing copied, then nothing copied and something
// failed, and otherwise files, size and time followed by what was skipped, failed or cancelled.
// The counts and skipped words it builds on come from the other functions here. They work from
// their arguments alone, so they may be called in any order.
QString files_words(qint64 files) {
    return TransferQueue::count(files) +
           (files == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

} // namespace

// "2 skipped: links", or "5 skipped: 1 link, 1 special file, 3 already there".
QString TransferQueue::skipped_words(const ItemReport& sum) {
    // The order of this table is the order of the kinds in the text.
    const struct {
        qint64 n;
        const char* one;
        const char* many;
    } kinds[] = {{sum.links, "link", "links"},
                 {sum.special, "special file", "special files"},
                 {sum.conflicts, "already there", "already there"},
                 {sum.over_limit, "past the tree's limits", "past the tree's limits"}};
    qint64 all = 0;
    int kinds_met = 0;
    for (const auto& kind : kinds) {
        all += kind.n;
        // Counts kinds, not items: with one kind the total already gives its number, so links = 2
        // reads "2 skipped: links" without a second 2.
        kinds_met += kind.n > 0 ? 1 : 0;
    }
    if (all == 0)
        return {};
    QStringList parts;
    for (const auto& kind : kinds) {
        if (kind.n == 0)
            continue;
        const QString words = QLatin1String(kind.n == 1 ? kind.one : kind.many);
        parts.append(kinds_met == 1 ? words
                                    : TransferQueue::count(kind.n) + QLatin1Char(' ') + words);
    }
    return TransferQueue::count(all) + QStringLiteral(" skipped: ") +
           parts.join(QStringLiteral(", "));
}

QString TransferQueue::count(qint64 n) {
    // A fixed locale keeps the comma as separator whatever the system's language.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

QString TransferQueue::summary(const TransferTotals& totals, double seconds, const QString& name) {
    const ItemReport& sum = totals.sum;
    QString verb = totals.uploads && totals.downloads ? QStringLiteral("Copied")
                   : totals.uploads                   ? QStringLiteral("Uploaded")
                                                      : QStringLiteral("Downloaded");
    // The test for more than zero keeps empty totals, where 0 equals 0, from reading as cancelled.
    // An item cancelled after some files were copied goes on to the full line.
    if (totals.cancelled > 0 && totals.cancelled == totals.items && sum.files == 0)
        return (totals.uploads && !totals.downloads ? QStringLiteral("Upload")
                                                    : QStringLiteral("Download")) +
               (name.isEmpty() ? QString() : QStringLiteral(" of ") + name) +
               QStringLiteral(" cancelled");
    // Nothing copied and something failed: the failure is the news.
    if (sum.files == 0 && sum.failed > 0 && totals.cancelled == 0) {
        QString text = QStringLiteral("Cannot ") + verb.toLower().chopped(2);
        if (!name.isEmpty())
            text += QLatin1Char(' ') + name;
        text += QStringLiteral(": ");
        // A single file that failed can carry the item's own name, which is not said twice.
        if (!sum.first_failed_name.isEmpty() && sum.first_failed_name != name)
            text += readable_text_elided(sum.first_failed_name) + QStringLiteral(": ");
        text += failure_reason(sum.first_failure);
        if (sum.failed > 1)
            text += QStringLiteral(" (%1 failed)").arg(count(sum.failed));
        return text;
    }
    QString text = verb + QLatin1Char(' ');
    if (!name.isEmpty())
        text += name + QStringLiteral(": ");
    // Below 0.05 one decimal would round to "0.0", so 0.04 reads "under 0.1" and 0.26 reads "0.3".
    text += files_words(sum.files) + QStringLiteral(" (") + TransferProgress::size_text(sum.bytes) +
            QStringLiteral(") in ") +
            (seconds < 0.05 ? QStringLiteral("under 0.1") : QString::number(seconds, 'f', 1)) +
            QStringLiteral(" s");
    // Joined with semicolons, since the skipped part can hold commas itself.
    QStringList more;
    const QString skipped = skipped_words(sum);
    if (!skipped.isEmpty())
        more.append(skipped);
    // Failures get this far only if some file was copied or some item cancelled.
    if (sum.failed > 0) {
        QString failed = count(sum.failed) + QStringLiteral(" failed: ");
        if (!sum.first_failed_name.isEmpty())
            failed += readable_text_elided(sum.first_failed_name) + QStringLiteral(": ");
        more.append(failed + failure_reason(sum.first_failure));
    }
    // With a name the totals are about one item, so a number would add nothing.
    if (totals.cancelled > 0)
        more.append(name.isEmpty() ? count(totals.cancelled) + QStringLiteral(" cancelled")
                                   : QStringLiteral("cancelled"));
    if (!more.isEmpty())
        text += QStringLiteral("; ") + more.join(QStringLiteral("; "));
    return text;
}
