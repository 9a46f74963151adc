/*
 * A click on the button clears the two views and starts a GET for the typed URL. The answer comes
 * back through the callbacks that FormCreate hooks onto the web client: they log each event, add a
 * row per header and append each piece of the body. The constructor builds the widgets first and
 * calls FormCreate last, since the callbacks write into them; the destructor shuts the client down
 * while the widgets still exist. Text changes between Qt strings and Windows-1252 bytes on its way
 * in and out.
 */
#include "uWebClient_TestForm.h"

#include "Application.h"
#include "uClientSettings.h"
#include "uDebugForm.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTreeWidget>

#include <algorithm>

namespace {

// Layout of the window, in pixels.
constexpr int Margin = 8;
constexpr int ButtonWidth = 75;
constexpr int ButtonHeight = 25;
constexpr int LineHeight = 21;
constexpr int LabelHeight = 16;
constexpr int HeadersHeight = 150;

} // namespace

TWebClient_TestForm::TWebClient_TestForm()
{
    setObjectName("WebClient_TestForm");
    setWindowTitle("WebClient Test");
    QFont formFont("MS Sans Serif");
    formFont.setPixelSize(11);
    setFont(formFont);

    Label1 = new QLabel("URL:", this);
    Label1->setObjectName("Label1");
    URL = new QLineEdit(QString::fromStdString(*client::settings::ServerURL.Default), this);
    URL->setObjectName("URL");
    Button1 = new QPushButton("get", this);
    Button1->setObjectName("Button1");
    Label2 = new QLabel("Headers:", this);
    Label2->setObjectName("Label2");
    Headers = new QTreeWidget(this);
    Headers->setObjectName("Headers");
    Headers->setRootIsDecorated(false);
    Label3 = new QLabel("Data:", this);
    Label3->setObjectName("Label3");
    Data = new QPlainTextEdit(this);
    Data->setObjectName("Data");
    Data->setLineWrapMode(QPlainTextEdit::NoWrap);
    Data->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Data->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    // The form is also the connection's context object, so Qt drops the connection with the form
    // and no click reaches a destroyed one.
    QObject::connect(Button1, &QPushButton::clicked, this,
                     [this] { platform::RunGuarded([this] { Button1Click(); }); });
    // No child has a position yet: resizeEvent computes them, and Qt delivers one before the
    // window is first shown.
    setGeometry(215, 106, 391, 443);
    FormCreate();
}

TWebClient_TestForm::~TWebClient_TestForm()
{
    FormDestroy();
}

void TWebClient_TestForm::FormCreate()
{
    WebClient = std::make_unique<TWebClient>();
    WebClient->OnStartOfDataArrival = [](TWebClient*) { Log("StartOfDataArrival"); };
    WebClient->OnDataArrival = [this](TWebClient*, const std::string& piece) {
        Log("DataArrival");
        AppendData(piece);
    };
    WebClient->OnEndOfDataArrival = [](TWebClient*) { Log("EndOfDataArrival"); };
    WebClient->OnNewHeader = [this](TWebClient*, TOneHeader* header) {
        Log("NewHeader");
        // Giving Headers as the parent appends the row and makes the tree its owner, so
        // Headers->clear() deletes it.
        auto* row = new QTreeWidgetItem(Headers);
        row->setText(0, platform::FromCp1252(header->Name));
        row->setText(1, platform::FromCp1252(header->Value));
    };
    WebClient->OnGetAnswer = [](TWebClient*) { Log("GetAnswer"); };
    WebClient->OnClosed = [](TWebClient*) { Log("Closed"); };
    WebClient->OnError = [](TWebClient*, int32_t number, const std::string& message) {
        Log("Error " + std::to_string(number) + ", \"" + message + "\"");
    };
    Headers->setHeaderLabels({"Name", "Value"});
}

void TWebClient_TestForm::FormDestroy()
{
    // A second call, such as the destructor's after an explicit one, finds the pointer null and
    // does nothing.
    if (!WebClient)
        return;
    WebClient->Shutdown();
    WebClient.reset();
}

void TWebClient_TestForm::Button1Click()
{
    const std::string url = platform::ToCp1252(URL->text());
    Log("GetPage \"" + url + "\"");
    // Emptied before the request starts, so that the new answer does not land below the previous
    // one.
    Headers->clear();
    Data->clear();
    WebClient->GetPage(url, "GET", "HTTP/1.1", "", "", "", "application/x-www-form-urlencoded", nullptr, false);
}

void TWebClient_TestForm::AppendData(const std::string& piece)
{
    // The text box breaks lines at line feeds; carriage returns are not shown.
    std::string shown;
    // Filtering byte by byte also handles a CR LF pair split between two pieces.
    for (const char c : piece)
        if (c != '\r')
            shown.push_back(c);
    // insertPlainText writes at the cursor, which a click in the box may have moved, so it goes to
    // the end first. appendPlainText would start a new paragraph per piece and break a line that
    // spans two. The second move brings the newest text into view.
    Data->moveCursor(QTextCursor::End);
    Data->insertPlainText(platform::FromCp1252(shown));
    Data->moveCursor(QTextCursor::End);
}

void TWebClient_TestForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // URL, Headers and Data stretch with the width, Data also with the height; the
    // button keeps to the top right corner.
    const int w = width();
    const int h = height();
    Label1->setGeometry(Margin, Margin + 4, 40, LabelHeight);
    Button1->setGeometry(w - Margin - ButtonWidth, Margin, ButtonWidth, ButtonHeight);
    // At the initial width of 391 this is 391 - 24 - 40 - 75 = 252 pixels from x = 48, ending at
    // 300, one margin before the button at 308.
    URL->setGeometry(Margin + 40, Margin + 2, w - 3 * Margin - 40 - ButtonWidth, LineHeight);
    const int headersTop = Margin + ButtonHeight + Margin + LabelHeight;
    Label2->setGeometry(Margin, headersTop - LabelHeight, w - 2 * Margin, LabelHeight);
    Headers->setGeometry(Margin, headersTop, w - 2 * Margin, HeadersHeight);
    const int dataTop = headersTop + HeadersHeight + Margin + LabelHeight;
    Label3->setGeometry(Margin, dataTop - LabelHeight, w - 2 * Margin, LabelHeight);
    // Data starts at 57 + 150 + 8 + 16 = 231, so a height of 443 leaves it 204. Below a height of
    // 239 the difference turns negative and is held at 0.
    Data->setGeometry(Margin, dataTop, w - 2 * Margin, std::max(0, h - dataTop - Margin));
}
