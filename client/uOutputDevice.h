// Paints the client's copy of the world into the main window's client area on a timer:
// every cell filled in its area type's colour, black when empty, the grid stretched over
// the whole area, the user's own square framed, and only while logged in. Each tick
// paints into the window's backing image, which the window shows, at a cost that follows
// the image's pixels, not the world's cells. Owned by the main window; main thread.
#pragma once

#include "uTimer.h"

#include <QColor>
#include <QImage>

#include <cstdint>
#include <memory>
#include <string>

class TGameData;

namespace client {

class TMainForm;
class TMainInterface;

// The own square's frame: this thick, and never smaller than the minimum on a side, so
// that it shows on cells smaller than a pixel.
constexpr int OwnFrameLinePx = 2;
constexpr int OwnFrameMinPx = 9;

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

// Paints every cell of the world over the whole image (RGB32) within its CellBounds, as
// filling the cells one by one, column by column, would. A picture that is not an
// integer raises EConvertError after the cells before the first cell showing it (in that
// order) are painted.
void PaintGrid(QImage& image, const TGameData& world);

// Frames the square of user userID (area type "user<ID>", at its "x" and "y" headers): a
// ring along its inside in black or white, whichever contrasts with what the square
// shows, and a white line around it. Nothing when the world does not place that user.
void PaintOwnFrame(QImage& image, const TGameData& world, int32_t userID);

class TOutputDevice {
public:
    // Starts the repaint timer at UpdateInterval(), read once here; every tick also
    // refreshes the window's status line.
    TOutputDevice(TMainForm* form, TMainInterface* mainInterface);
    TOutputDevice(const TOutputDevice&) = delete;
    TOutputDevice& operator=(const TOutputDevice&) = delete;

    // Paints the world and the own frame while logged in. A picture that is not an
    // integer raises out of it (see PaintGrid).
    void Repaint();

    TMainInterface* MainInterface;
    TMainForm* Form;
    std::unique_ptr<TTimer> Timer;
};

} // namespace client
