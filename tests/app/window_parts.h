#pragma once

#include <QObject>
#include <QString>

// A part of the window found by its object name, as a user's tool would find it: the tests do
// not reach into the window's or its pages' members. Null when the window has no such part.
template <typename Part> Part* part(const QObject& window, const char* name) {
    return window.findChild<Part*>(QLatin1String(name));
}
