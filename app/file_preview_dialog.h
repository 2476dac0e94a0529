#pragma once

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QString>

// What a preview shows, made from the file's bytes without any widget, so that the decoding of a
// large file happens off the interface thread.
struct PreviewContent {
    bool image = false;
    QImage picture; // scaled to the dialog's box; null when the image did not decode
    QString text;   // the text shown; a message when the bytes are not text
};

// Shows one remote file: an image when the name says so and the data decodes as one (whatever
// format the data turns out to have), otherwise text when the bytes are valid UTF-8 throughout.
// Built anew for each preview.
class FilePreviewDialog : public QDialog {
    Q_OBJECT
  public:
    FilePreviewDialog(const QString& filename, const QByteArray& content, const QString& stylesheet,
                      QWidget* parent = nullptr);
    FilePreviewDialog(const QString& filename, const PreviewContent& content,
                      const QString& stylesheet, QWidget* parent = nullptr);

    // Decodes the bytes as the dialog shows them; safe on any thread. Text longer than
    // TEXT_SHOWN characters shows its start and a line that says how much is left out: laying
    // out megabytes of text would hold the window for seconds, and 512 Ki characters still held
    // it 40 to 90 ms; 256 Ki (some 3,000 lines) take about half that.
    static PreviewContent prepare(const QString& filename, const QByteArray& content);
    static constexpr qsizetype TEXT_SHOWN = 256 * 1024;

    // The lower-cased part of the name from its last dot, or empty; dots that lead the name do
    // not start an extension (".png" has none, "a.PNG" has ".png").
    static QString extension(const QString& filename);

  private:
    QWidget* image_content(const PreviewContent& content);
    QWidget* text_content(const PreviewContent& content);
};
