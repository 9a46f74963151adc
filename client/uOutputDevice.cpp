#include "uOutputDevice.h"

#include "Convert.h"
#include "uForm.h"
#include "uMainInterface.h"

#include <QPainter>

namespace client {

TCellBounds CellBounds(int32_t clientWidth, int32_t clientHeight, int32_t width, int32_t height, int32_t x,
                       int32_t y)
{
    const double cellWidth = double(clientWidth) / width;
    const double cellHeight = double(clientHeight) / height;
    return {int32_t(cellWidth * x), int32_t(cellHeight * y), int32_t(cellWidth * (x + 1)),
            int32_t(cellHeight * (y + 1))};
}

QColor PictureColour(const std::string& picture)
{
    const uint32_t colour = uint32_t(StrToInt(picture));
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

TOutputDevice::TOutputDevice(TMainForm* form, TMainInterface* mainInterface)
    : MainInterface(mainInterface), Form(form), Timer(std::make_unique<TTimer>())
{
    Timer->OnTimer = [this](TTimer*) { Repaint(); };
    Timer->StartWithInterval(uint32_t(UpdateInterval()));
}

void TOutputDevice::Repaint()
{
    if (!MainInterface || !MainInterface->IsLoggedIn())
        return;
    const TGameData* world = MainInterface->GameData.get();
    if (!world || !Form || Form->ClientImage.isNull())
        return;
    // What this tick paints is shown at the window's next paint, also when a cell fails.
    Form->ShowClientImage();
    QPainter canvas(&Form->ClientImage);
    for (int32_t x = 0; x < world->Width(); ++x) {
        for (int32_t y = 0; y < world->Height(); ++y) {
            const TAreaType* areaType = world->TypeAtCell(x, y);
            const QColor colour = areaType ? PictureColour(areaType->Picture()) : QColor(Qt::black);
            const QSize client = Form->ClientSize();
            const TCellBounds cell = CellBounds(client.width(), client.height(), world->Width(), world->Height(), x, y);
            canvas.fillRect(QRect(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1), colour);
        }
    }
}

} // namespace client
