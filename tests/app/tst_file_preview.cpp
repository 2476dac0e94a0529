/*
 * Tests a preview dialog that shows raw file bytes either as a scaled image in a label or as text
 * in a text view. One test covers the dialog's title, size, accessible name and close button. The
 * other runs once per table row: the row gives a file name, its bytes and either an expected image
 * size or an expected text, and the test first finds out which of the two widgets exists.
 */
#include "file_preview_dialog.h"

#include <QAccessible>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace {

// The format is given by name because a buffer has no file suffix to take it from, so a row can
// pair PNG bytes with any file name.
QByteArray encoded_image(QSize size, const char* format) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

const QString BINARY = QStringLiteral("BINARY STREAM: DATA ENCODING NOT SUPPORTED");
const QString NO_IMAGE = QStringLiteral("ERROR: UNABLE TO DECODE IMAGE");

} // namespace

class TestFilePreview : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void frame();
    void content_data();
    void content();
};

void TestFilePreview::frame() {
    FilePreviewDialog dialog(QStringLiteral("notes.txt"), "hello", QStringLiteral("QDialog {}"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("PREVIEW: notes.txt"));
    QCOMPARE(dialog.size(), QSize(800, 600));
    QCOMPARE(dialog.styleSheet(), QStringLiteral("QDialog {}"));
    auto* close = dialog.findChild<QPushButton*>(QStringLiteral("close_btn"));
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("CLOSE PREVIEW"));
    // A screen reader names the view by the file it shows.
    QCOMPARE(QAccessible::queryAccessibleInterface(
                 dialog.findChild<QWidget*>(QStringLiteral("preview_text")))
                 ->text(QAccessible::Name),
             QStringLiteral("Preview of notes.txt"));
    // The dialog has to be on screen before the click; a dialog that was never shown would pass
    // the last check without being closed.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
}

// What the dialog shows: an image of some size, or a text (an error text is a label's text for
// images and the text view's content otherwise).
void TestFilePreview::content_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QString>("text");

    const QByteArray png = encoded_image({16, 16}, "PNG");
    const QByteArray jpeg = encoded_image({16, 16}, "JPG");
    // A default QSize is -1 by -1 and so not valid, which marks the rows that expect text.
    const QSize none;
    QTest::newRow("small image is enlarged") << "photo.JPG" << jpeg << QSize(580, 580) << "";
    // The image is scaled to fit 780 x 580 with its proportions kept: 800 x 200 shrinks by 0.975
    // to 780 x 195, while the 16 x 16 square above stops at the height, 580.
    QTest::newRow("wide image fits the width")
        << "wide.bmp" << encoded_image({800, 200}, "PNG") << QSize(780, 195) << "";
    QTest::newRow("format from the data, not the name")
        << "really.gif" << png << QSize(580, 580) << "";
    QTest::newRow("text named as an image")
        << "notes.png" << QByteArray("hello") << none << NO_IMAGE;
    QTest::newRow("image data without an image name") << "image.dat" << png << none << BINARY;
    QTest::newRow("leading dots are no extension") << "..png" << png << none << BINARY;
    QTest::newRow("no dot at all") << "png" << png << none << BINARY;
    QTest::newRow("extension after a leading dot") << ".x.jpeg" << jpeg << QSize(580, 580) << "";

    QTest::newRow("utf-8 text") << "readme" << QByteArray("gr\xC3\xBC\xC3\x9F dich\n") << none
                                << QString::fromUtf8("gr\xC3\xBC\xC3\x9F dich\n");
    // The length 5 is passed because a plain C string would end at the NUL after the first letter.
    QTest::newRow("NUL and control characters are text")
        << "data.bin" << QByteArray("a\0b\x01\x7F", 5) << none
        << QString::fromLatin1("a\0b\x01\x7F", 5);
    QTest::newRow("byte order mark is kept") << "bom.txt" << QByteArray("\xEF\xBB\xBFx") << none
                                             << QString(QChar(0xFEFF)) + QStringLiteral("x");
    QTest::newRow("one invalid byte") << "a.txt" << QByteArray("fine until \xFF") << none << BINARY;
    QTest::newRow("lone continuation byte") << "a.txt" << QByteArray("\x80") << none << BINARY;
    // C0 AF would be a slash spelled in two bytes instead of one.
    QTest::newRow("overlong encoding") << "a.txt" << QByteArray("\xC0\xAF") << none << BINARY;
    // ED A0 80 would give U+D800, half of a surrogate pair.
    QTest::newRow("encoded surrogate") << "a.txt" << QByteArray("\xED\xA0\x80") << none << BINARY;
    // The euro sign is E2 82 AC; its last byte is absent here.
    QTest::newRow("cut off at the end") << "a.txt" << QByteArray("euro \xE2\x82") << none << BINARY;
    // F4 90 80 80 would give U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << "a.txt" << QByteArray("\xF4\x90\x80\x80") << none << BINARY;
    // A long text shows its start; laid out whole it would hold the window for seconds.
    const QByteArray whole(FilePreviewDialog::TEXT_SHOWN, 'x');
    QTest::newRow("text at the shown length")
        << "a.log" << whole << none << QString::fromLatin1(whole);
    QTest::newRow("longer text shows its start")
        << "a.log" << whole + "tail" << none
        << QString::fromLatin1(whole) + QStringLiteral("\n[... 4 more characters not shown]");
}

void TestFilePreview::content() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, image);
    QFETCH(QString, text);

    FilePreviewDialog dialog(name, bytes, QString());
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("preview_image"));
    auto* view = dialog.findChild<QTextEdit*>(QStringLiteral("preview_text"));
    // Exactly one of the two widgets may exist; both or neither fails, so the last branch can use
    // the view without a null check.
    QVERIFY(bool(label) != bool(view));
    if (image.isValid()) {
        QVERIFY(label);
        QCOMPARE(label->pixmap().size(), image);
        QCOMPARE(label->alignment(), Qt::AlignCenter);
    } else if (label) {
        QVERIFY(label->pixmap().isNull());
        QCOMPARE(label->text(), text);
    } else {
        QVERIFY(view->isReadOnly());
        QCOMPARE(view->toPlainText(), text);
    }
}

QTEST_MAIN(TestFilePreview)
#include "tst_file_preview.moc"
