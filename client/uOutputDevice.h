// Paints the client's copy of the world into the main window's client area on a timer:
// every cell a filled rectangle in its area type's colour, black when empty, the grid
// stretched over the whole area, and only while logged in. Each tick paints into the
// window's backing image, which the window shows. Owned by the main window; main thread.
#pragma once

#include "uTimer.h"

#include <QColor>

#include <cstdint>
#include <memory>
#include <string>

namespace client {

class TMainForm;
class TMainInterface;

// The pixels of one cell: columns X1 to X2 - 1, rows Y1 to Y2 - 1.
struct TCellBounds {
    int32_t X1, Y1, X2, Y2;
    bool operator==(const TCellBounds&) const = default;
};

// Cell (x, y) of a width x height grid over a client area of clientWidth x clientHeight
// pixels, in double precision, dividing first, each bound truncated toward zero.
TCellBounds CellBounds(int32_t clientWidth, int32_t clientHeight, int32_t width, int32_t height, int32_t x,
                       int32_t y);

// The colour of a picture: a decimal integer with red in the lowest byte, green in the
// middle one and blue in the highest (bits above them are ignored). A picture that is
// not an integer raises EConvertError.
QColor PictureColour(const std::string& picture);

class TOutputDevice {
public:
    // Starts the repaint timer at UpdateInterval(), read once here.
    TOutputDevice(TMainForm* form, TMainInterface* mainInterface);
    TOutputDevice(const TOutputDevice&) = delete;
    TOutputDevice& operator=(const TOutputDevice&) = delete;

    // The timer's handler: paints every cell, column by column, while logged in. A
    // picture that is not an integer raises out of it; the cells before it stay painted.
    void Repaint();

    TMainInterface* MainInterface;
    TMainForm* Form;
    std::unique_ptr<TTimer> Timer;
};

} // namespace client
