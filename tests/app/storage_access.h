#pragma once

#include "storage_page.h"

#include <QLabel>
#include <QString>
#include <QTabWidget>
#include <QWidget>

// The storage page of a window and its parts, found by object name as a user's tools would.

inline StoragePage* storage_of(const QWidget& window) {
    return window.findChild<StoragePage*>(QStringLiteral("storage_page"));
}

inline QString storage_status(const QWidget& window) {
    return window.findChild<QLabel*>(QStringLiteral("files_status"))->text();
}

// Makes the storage tab the current page, which lists its folder when the page is free.
inline void show_storage(const QWidget& window) {
    window.findChild<QTabWidget*>(QStringLiteral("tabs"))
        ->setCurrentWidget(window.findChild<QWidget*>(QStringLiteral("tab_files")));
}

// The progress strip at the foot of the storage page, and what it says.
inline QWidget* progress_strip(const QWidget& window) {
    return window.findChild<QWidget*>(QStringLiteral("transfer_progress"));
}
inline QString progress_words(const QWidget& window) {
    return window.findChild<QLabel*>(QStringLiteral("transfer_label"))->text();
}
