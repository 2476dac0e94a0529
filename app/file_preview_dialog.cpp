/*
 * Turns a file's bytes into a picture or text and shows the result in a dialog with a close
 * button. The decoding works on plain values and touches no widget, so it can run ahead on another
 * thread; the constructor taking the prepared content then only builds widgets from it. The name's
 * extension alone picks the image or text branch, and a failure in either becomes a message in the
 * dialog.
 */
#include "file_preview_dialog.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStringDecoder>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

namespace {

// Lower case and with the dot, because they are compared exactly with what extension() returns.
constexpr std::array<QLatin1String, 5> IMAGE_EXTENSIONS{
    QLatin1String(".png"), QLatin1String(".jpg"), QLatin1String(".jpeg"), QLatin1String(".gif"),
    QLatin1String(".bmp")};
// A bound, not a fixed size: a 1600x400 picture becomes 780x195, and a 100x100 one grows to
// 580x580.
const QSize IMAGE_BOX(780, 580);

} // namespace

// Decodes on the calling thread before the dialog is built.
FilePreviewDialog::FilePreviewDialog(const QString& filename, const QByteArray& content,
                                     const QString& stylesheet, QWidget* parent)
    : FilePreviewDialog(filename, prepare(filename, content), stylesheet, parent) {}

FilePreviewDialog::FilePreviewDialog(const QString& filename, const PreviewContent& content,
                                     const QString& stylesheet, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("PREVIEW: ") + filename);
    resize(800, 600);
    setStyleSheet(stylesheet);
    auto* layout = new QVBoxLayout(this);

    // Both builders return a widget without a parent; adding it to the layout hands it to the
    // dialog.
    QWidget* shown = content.image ? image_content(content) : text_content(content);
    shown->setAccessibleName(QStringLiteral("Preview of ") + filename);
    layout->addWidget(shown);

    auto* close = new QPushButton(QStringLiteral("CLOSE PREVIEW"));
    close->setObjectName(QStringLiteral("close_btn"));
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close);
}

QString FilePreviewDialog::extension(const QString& filename) {
    qsizetype start = 0;
    while (start < filename.size() && filename[start] == QLatin1Char('.'))
        ++start;
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    // Also true when the name has no dot, as lastIndexOf() then gives -1.
    if (dot < start)
        return QString();
    return filename.mid(dot).toLower();
}

PreviewContent FilePreviewDialog::prepare(const QString& filename, const QByteArray& content) {
    PreviewContent prepared;
    prepared.image = std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(),
                               extension(filename)) != IMAGE_EXTENSIONS.end();
    if (prepared.image) {
        // The format is read from the data alone: a name can lie about it.
        QImage image;
        if (image.loadFromData(content))
            prepared.picture =
                image.scaled(IMAGE_BOX, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return prepared;
    }
    // Strict UTF-8: one bad sequence anywhere and the file is not shown as text. A byte order
    // mark is kept as a character, so the view holds exactly what the file holds.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    // decode() converts only when its result becomes a QString, so the error check has to come
    // after this line.
    QString text = decoder.decode(content);
    if (decoder.hasError()) {
        prepared.text = QStringLiteral("BINARY STREAM: DATA ENCODING NOT SUPPORTED");
    } else if (text.size() > TEXT_SHOWN) {
        // Counted before the cut: 300,000 characters leave out 37,856.
        const qsizetype left_out = text.size() - TEXT_SHOWN;
        text.truncate(TEXT_SHOWN);
        prepared.text = text + QStringLiteral("\n[... %1 more characters not shown]").arg(left_out);
    } else {
        prepared.text = std::move(text);
    }
    return prepared;
}

QWidget* FilePreviewDialog::image_content(const PreviewContent& content) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("preview_image"));
    label->setAlignment(Qt::AlignCenter);
    if (content.picture.isNull())
        label->setText(QStringLiteral("ERROR: UNABLE TO DECODE IMAGE"));
    else
        label->setPixmap(QPixmap::fromImage(content.picture));
    return label;
}

QWidget* FilePreviewDialog::text_content(const PreviewContent& content) {
    auto* view = new QTextEdit;
    view->setObjectName(QStringLiteral("preview_text"));
    view->setReadOnly(true);
    // Set as plain text, so markup in the file shows literally.
    view->setPlainText(content.text);
    return view;
}
