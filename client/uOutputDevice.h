// Paints the client's copy of the world into the main window's client area on a timer:
// every cell filled in its area type's colour, black when empty, the grid stretched over
// its area (or square cells centred in it, with the "squarecells" setting), the user's
// own square framed, and only while logged in. When the world carries the players'
// names (a "nickname" header per area type) each name is drawn by its square where
// there is room, the own always, and a list of the players stands beside the grid.
// Each tick paints into the window's backing image, which the window shows, at a cost
// that follows the image's pixels and the players, not the world's cells. Owned by the
// main window; main thread.
#pragma once

#include "uTimer.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TAreaType;
class TGameData;

namespace client {

class TMainForm;
class TMainInterface;

// The own square's frame: this thick, and never smaller than the minimum on a side, so
// that it shows on cells smaller than a pixel.
constexpr int OwnFrameLinePx = 2;
constexpr int OwnFrameMinPx = 9;

// The header record that carries a player's name, and how names are drawn: in a font
// of this pixel size, on a box with this padding, a longer name cut with an ellipsis.
inline const std::string NicknameHeader = "nickname";
constexpr int NameFontPx = 10;
constexpr int NamePaddingPx = 1;
constexpr int NameMaxWidthPx = 96;
// The list of players beside the grid: its width (taken from the client area, which
// the window grows by once), the height of a row and its colour swatch.
constexpr int PlayerListWidthPx = 120;
constexpr int PlayerListRowPx = 14;
constexpr int PlayerListSwatchPx = 10;
// Where square cells leave part of the grid's area free, and the list's background.
constexpr QRgb MarginColour = 0xFF303030;
constexpr QRgb PlayerListColour = 0xFF202020;
constexpr QRgb PlayerListTextColour = 0xFFC0C0C0;

// The pixels of one cell: columns X1 to X2 - 1, rows Y1 to Y2 - 1.
struct TCellBounds {
    int32_t X1, Y1, X2, Y2;
    bool operator==(const TCellBounds&) const = default;
};

// Cell (x, y) of a width x height grid over a client area of clientWidth x clientHeight
// pixels, in double precision, dividing first, each bound truncated toward zero.
TCellBounds CellBounds(int32_t clientWidth, int32_t clientHeight, int32_t width, int32_t height, int32_t x,
                       int32_t y);

// Where a tick paints: the grid's area and the list's (empty without names), and the
// cells within the grid's area. Cells tile the area as CellBounds does, or, square, are
// a whole number of pixels on a side (a fraction of one where the area holds fewer
// pixels than cells) and centred in it.
struct TGridLayout {
    QRect Area;
    QRect List;
    bool SquareCells = false;
    int32_t Width = 0, Height = 0; // the world's, in cells
    int32_t Left = 0, Top = 0;     // the first cell's corner
    double CellWidth = 0, CellHeight = 0;

    TCellBounds Cell(int32_t x, int32_t y) const;
    // The pixels the cells cover (within Area).
    QRect Cells() const;
    // The column (row) of cells whose bounds hold that pixel column (row), or the
    // nearest one for a pixel off the grid.
    int32_t ColumnAt(int32_t px) const;
    int32_t RowAt(int32_t py) const;
};

TGridLayout GridLayout(QSize image, int32_t width, int32_t height, bool squareCells, bool withList);

// The colour of a picture: a decimal integer with red in the lowest byte, green in the
// middle one and blue in the highest (bits above them are ignored). A picture that is
// not an integer raises EConvertError.
QColor PictureColour(const std::string& picture);

// Paints every cell of the world within its bounds, as filling the cells one by one,
// column by column, would (into an RGB32 image); with square cells the rest of the
// grid's area in MarginColour. A picture that is not an integer raises EConvertError
// after the cells before the first cell showing it (in that order) are painted.
void PaintGrid(QImage& image, const TGameData& world, const TGridLayout& layout);

// Frames the square of user userID (area type "user<ID>", at its "x" and "y" headers): a
// ring along its inside in black or white, whichever contrasts with what the square
// shows, and a white line around it, the whole frame within the grid's area (moved
// inwards at its edges). Nothing when the world does not place that user.
void PaintOwnFrame(QImage& image, const TGameData& world, int32_t userID, const TGridLayout& layout);

// A player of the world: an area type with a nickname header, and the cell its "x"
// and "y" headers give (-1, -1 when they give none in the grid).
struct TPlayer {
    const TAreaType* Type;
    std::string Nickname;
    int32_t X, Y;
    bool Own;
};

// Every player of the world, the own (area type "user<ID>") first, then the others in
// registry order. Empty when no area type carries a nickname.
std::vector<TPlayer> Players(const TGameData& world, int32_t userID);

// The names as drawn, in the names' font: each nickname's text cut with an ellipsis to a
// width, and its width in pixels, kept from tick to tick (shaping the text costs more
// than the rest of a tick). At most MaxKept of a width are kept; then it starts over.
class TNameTexts {
public:
    static constexpr size_t MaxKept = 4096;
    struct TText {
        QString Text;
        int Width;
    };

    TNameTexts();
    const TText& Get(const std::string& nickname, int maxWidth);

    const QFont Font;
    const QFontMetrics Metrics;

private:
    int maxWidth_ = -1; // of the texts kept
    std::unordered_map<std::string, TText> texts_;
};

// Each player's name on a box by its square (below, above, right or left of it) where
// the box stays within the grid's area, covers no other player's square and no name
// drawn before; the own name first and always, at the first of those places that fits.
void PaintNames(QImage& image, const TGameData& world, const std::vector<TPlayer>& players,
                const TGridLayout& layout, TNameTexts& texts);

// The list in layout.List: a heading with the count, then a row per player (a swatch of
// its colour and its name), the own first and marked, the others by name; the rows that
// do not fit are counted in the last one. A picture that is not an integer raises
// EConvertError.
void PaintPlayerList(QImage& image, const std::vector<TPlayer>& players, const TGridLayout& layout,
                     TNameTexts& texts);

class TOutputDevice {
public:
    // Starts the repaint timer at UpdateInterval() and reads "squarecells", both once
    // here; every tick also refreshes the window's status line. A "squarecells" other
    // than 0 or 1 raises.
    TOutputDevice(TMainForm* form, TMainInterface* mainInterface);
    TOutputDevice(const TOutputDevice&) = delete;
    TOutputDevice& operator=(const TOutputDevice&) = delete;

    // Paints the world, the own frame and, when the world carries names, the names and
    // the list (the window grows to hold the list at the first names), while logged in.
    // A picture that is not an integer raises out of it (see PaintGrid).
    void Repaint();

    TMainInterface* MainInterface;
    TMainForm* Form;
    std::unique_ptr<TTimer> Timer;
    bool SquareCells = false;

private:
    TNameTexts labels_; // by the squares
    TNameTexts rows_;   // in the list
};

// The "squarecells" setting, 0 when its file does not exist; another value than 0 or 1
// raises.
bool SquareCellsSetting();

} // namespace client
