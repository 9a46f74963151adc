// The hidden "Temp" form that owns the platform components created at run time
// (sockets, timers, the server's listening component). Main thread only.
#pragma once

#include <QWidget>

class TtmpForm : public QWidget {
public:
    TtmpForm();
};

extern TtmpForm* tmpForm;
