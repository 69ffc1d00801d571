// The top-level window around ContentView: it scrolls the content only where a screen is too
// small for even the compact layout, and opens at a size that fits the screen it is on.
#pragma once

#include <QScrollArea>

class ContentView;

class AppWindow final : public QScrollArea {
    Q_OBJECT
  public:
    // Takes `content` as its widget.
    explicit AppWindow(ContentView* content, QWidget* parent = nullptr);

    // What the window would like: room for the code, the QR code and a few transfers.
    static QSize preferredSize() { return {920, 660}; }
    // Left for the title bar and borders the window manager adds around the window.
    static QSize frameAllowance() { return {24, 64}; }
    // The size to open at on a screen whose free area is `available`: the preferred size,
    // never less than the minimum and never more than the area less the frame.
    static QSize defaultSize(const QSize& available);
    // The minimum size for that screen: ContentView's, shrunk where the screen is smaller.
    static QSize minimumSizeFor(const QSize& available);

    // Applies both for the screen the window is on.
    void fitToScreen();
};
