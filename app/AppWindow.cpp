/*
 * Computes window sizes by clamping them to the screen's free area less a frame allowance;
 * fitToScreen() then applies the minimum and the opening size together.
 */
#include "AppWindow.hpp"

#include "ContentView.hpp"

#include <QScreen>

AppWindow::AppWindow(ContentView* content, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setWidget(content);
    setWindowTitle(QStringLiteral("Pellorin"));
}

QSize AppWindow::minimumSizeFor(const QSize& available) {
    return ContentView::minimumWindowSize().boundedTo(available - frameAllowance());
}

QSize AppWindow::defaultSize(const QSize& available) {
    // A free area of 683×384 cuts 920×660 to 659×320, which still covers the minimum of 560×320.
    return preferredSize()
        .boundedTo(available - frameAllowance())
        .expandedTo(minimumSizeFor(available));
}

void AppWindow::fitToScreen() {
    const QScreen* on = screen();
    const QSize available = on ? on->availableSize() : preferredSize() + frameAllowance();
    setMinimumSize(minimumSizeFor(available));
    resize(defaultSize(available));
}
