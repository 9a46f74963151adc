/*
 * Sets up a small window with its own name, title, pixel-sized font and position.
 */
#include "uTempForm.h"

TtmpForm* tmpForm = nullptr;

TtmpForm::TtmpForm()
{
    setObjectName("tmpForm");
    setWindowTitle("Temp");
    QFont formFont("MS Sans Serif");
    formFont.setPixelSize(11);
    setFont(formFont);
    setGeometry(192, 107, 112, 29);
}
