#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

// Shows one remote file: an image when the name says so and the data decodes as one (whatever
// format the data turns out to have), otherwise text when the bytes are valid UTF-8 throughout.
// Built anew for each preview.
class FilePreviewDialog : public QDialog {
    Q_OBJECT
  public:
    FilePreviewDialog(const QString& filename, const QByteArray& content, const QString& stylesheet,
                      QWidget* parent = nullptr);

    // The lower-cased part of the name from its last dot, or empty; dots that lead the name do
    // not start an extension (".png" has none, "a.PNG" has ".png").
    static QString extension(const QString& filename);

  private:
    QWidget* image_content(const QByteArray& content);
    QWidget* text_content(const QByteArray& content);
};
