/*
 * Defines the client's settings as constant rows and gathers their addresses in one list, behind
 * the rows both programs share. A row holds what is known about a setting before it is read: its
 * key, its meaning and, where needed, a default, a range and the text of a refusal. No value is
 * read or kept here; the main window, for example, hands a row to ReadText, WriteText or
 * ReadIfPresent when it needs one.
 */
#include "uClientSettings.h"

#include <iterator>

namespace client::settings {

namespace {

// Objects of one source file are initialized in the order they are defined, so these shared texts
// must stay above the rows that use them. With squarecells at 2 this one reads: the setting
// "squarecells" is 2; it must be 0 or 1.
const std::string Switch = "the setting \"{key}\" is {value}; it must be 0 or 1";
const std::string WindowPlace = "where the window stands on the screen, in pixels; read only when the file exists";
const std::string DebugPlace = "where the Debug window stands on the screen, in pixels";

} // namespace

// The default ends in a slash because a request's path is joined on without one being added.
const TSetting ServerURL{.Key = "serverurl",
                         .Default = "http://127.0.0.1:" + std::to_string(DefaultServerPort) + "/",
                         .Meaning = "the server's address; each request's path is appended to it directly"};
const TSetting CaFile{.Key = "cafile",
                      .Default = "",
                      .Meaning = "a PEM file of CA certificates trusted for https:// besides the system's store"};
// The four place rows have no default: TMainForm::PlaceWindow supplies the design position when a
// coordinate is absent.
const TSetting WindowLeft{.Key = "windowleft", .CreatedWhenMissing = false, .Meaning = WindowPlace};
const TSetting WindowTop{.Key = "windowtop", .CreatedWhenMissing = false, .Meaning = WindowPlace};
const TSetting DebugLeft{.Key = "debugleft", .CreatedWhenMissing = false, .Meaning = DebugPlace};
const TSetting DebugTop{.Key = "debugtop", .CreatedWhenMissing = false, .Meaning = DebugPlace};
const TSetting SquareCells{.Key = "squarecells",
                           .Default = "0",
                           .CreatedWhenMissing = false,
                           .Min = 0,
                           .Max = 1,
                           .Refusal = Switch,
                           .Meaning = "1: square cells centred in the grid's area; 0: the cells tile the area"};
// Below 1 the timers would never run: no poll, no repaint.
const TSetting UpdateInterval{.Key = "updateinterval",
                              .Default = "300",
                              .Min = 1,
                              .Refusal = "the setting \"{key}\" is {value} ms; it must be at least {min}",
                              .Meaning = "milliseconds between two polls for changes, and between two repaints of "
                                         "the grid (at least 1)"};
// Both ends of the range are allowed, so 0 and 1000 pass and 1001 is refused.
const TSetting SendDelay{.Key = "senddelay",
                         .Default = "100",
                         .CreatedWhenMissing = false,
                         .Min = 0,
                         .Max = 1000,
                         .Refusal = "the setting \"{key}\" is {value} ms; it must be from {min} to {max}",
                         .Meaning = "milliseconds between the connection and writing the request (0 to 1000; 0 "
                                    "writes it at once)"};
const TSetting Compression{.Key = "compression",
                           .Default = "0",
                           .CreatedWhenMissing = false,
                           .Min = 0,
                           .Max = 1,
                           .Refusal = Switch,
                           .Meaning = "1 asks for gzip answers (Accept-Encoding: gzip) and inflates them"};
const TSetting Nickname{.Key = "nickname",
                        .Default = "NoBody",
                        .Meaning = "the nickname offered at login; written with the name you log in with"};
const TSetting KeyFiles{.Key = "key", .Meaning = "a key definition", .Family = true};

// A new row must be added here as well as in the header, or code that walks this list will not see
// it. The list holds pointers to the rows, not copies.
const std::vector<const TSetting*> All = [] {
    // The leading :: is needed: inside client::settings a plain "settings" would name this
    // namespace, not the shared one.
    std::vector<const TSetting*> rows(std::begin(::settings::Common), std::end(::settings::Common));
    rows.insert(rows.end(), {&ServerURL, &CaFile, &WindowLeft, &WindowTop, &DebugLeft, &DebugTop, &SquareCells,
                             &UpdateInterval, &SendDelay, &Compression, &Nickname, &KeyFiles});
    return rows;
}();

} // namespace client::settings
