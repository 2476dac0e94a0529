#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>

// Acts on the first widget that `find` returns while a modal loop of the code under test runs (a
// menu, a message box, a dialog): looks every 10 ms for at most 10 s.
class WhenShown {
  public:
    WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act)
        : find_(std::move(find)), act_(std::move(act)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(10);
    }
    bool seen() const { return seen_; }

  private:
    void look() {
        if (++looks_ > 1000) {
            timer_.stop();
            return;
        }
        if (QWidget* widget = find_()) {
            timer_.stop();
            seen_ = true;
            act_(widget);
        }
    }

    std::function<QWidget*()> find_;
    std::function<void(QWidget*)> act_;
    QTimer timer_;
    int looks_ = 0;
    bool seen_ = false;
};
