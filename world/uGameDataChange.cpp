/*
 * Turns change records into text lines and back: a line is a two-letter code and its fields, with
 * "|" after a field that needs an end. A record's constructor writes its line once from the
 * arguments and keeps them as members too, and where a class has AppendLine, the same line can be
 * written without a record. ParseGameDataChange reads one line, and TGameDataChangeList splits a
 * text into lines, keeps the records they give and joins their texts again.
 */
#include "uGameDataChange.h"

#include "Convert.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uText.h"

#include <algorithm>
#include <charconv>

namespace {

// The decimal digits of value, with a "-" before a negative one, as std::to_string
// writes them.
template <class Integer>
void AppendNumber(std::string& text, Integer value)
{
    // Room for any 64-bit integer, which takes at most 20 characters with its sign. to_chars adds
    // no closing zero, so the end pointer marks the length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

template <class Record, class... Parts>
std::string LineOf(const Parts&... parts)
{
    std::string text;
    Record::AppendLine(text, parts...);
    return text;
}

// Takes the text up to the first "|" off the front of rest, with the "|". Without a "|"
// the field is empty (which no integer conversion accepts) and rest is left as it is.
std::string TakeField(std::string& rest)
{
    const size_t bar = rest.find('|');
    if (bar == std::string::npos)
        return std::string();
    std::string field = rest.substr(0, bar);
    rest.erase(0, bar + 1);
    return field;
}

void LogUnknown(const std::string& line)
{
    Log("ERROR: unknown ChangeType (\"" + line + "\")");
}

} // namespace

// The base is initialised before the members, so LineOf still reads the full name; the move into
// Name comes after. The other records with strings rely on the same order.
TGameDataChange_Type_New::TGameDataChange_Type_New(int32_t id, std::string name)
    : TGameDataChange_Type(LineOf<TGameDataChange_Type_New>(id, name)), ID(id), Name(std::move(name))
{
}

void TGameDataChange_Type_New::AppendLine(std::string& text, int32_t id, const std::string& name)
{
    text += "tn";
    AppendNumber(text, id);
    text += '|';
    text += name;
}

TGameDataChange_Type_Picture::TGameDataChange_Type_Picture(int32_t id, std::string picture)
    : TGameDataChange_Type(LineOf<TGameDataChange_Type_Picture>(id, picture)), ID(id), Picture(std::move(picture))
{
}

void TGameDataChange_Type_Picture::AppendLine(std::string& text, int32_t id, const std::string& picture)
{
    text += "tp";
    AppendNumber(text, id);
    text += '|';
    text += picture;
}

TGameDataChange_Type_Header::TGameDataChange_Type_Header(int32_t id, std::string headerName,
                                                         std::string headerValue)
    : TGameDataChange_Type(LineOf<TGameDataChange_Type_Header>(id, headerName, headerValue)),
      ID(id),
      HeaderName(std::move(headerName)),
      HeaderValue(std::move(headerValue))
{
}

// The name's length in bytes goes before it, because name and value follow each other without a
// separator: ID 7 with "color" and "red" gives "th7|5|colorred". Either string may therefore
// contain "|".
void TGameDataChange_Type_Header::AppendLine(std::string& text, int32_t id, const std::string& headerName,
                                             const std::string& headerValue)
{
    text += "th";
    AppendNumber(text, id);
    text += '|';
    AppendNumber(text, headerName.size());
    text += '|';
    text += headerName;
    text += headerValue;
}

TGameDataChange_Type_Remove::TGameDataChange_Type_Remove(int32_t id)
    : TGameDataChange_Type("tr" + std::to_string(id)), ID(id)
{
}

TGameDataChange_Type_Clear::TGameDataChange_Type_Clear() : TGameDataChange_Type("tc") {}

TGameDataChange_Area_New::TGameDataChange_Area_New(int32_t width, int32_t height)
    : TGameDataChange_Area(LineOf<TGameDataChange_Area_New>(width, height)), Width(width), Height(height)
{
}

void TGameDataChange_Area_New::AppendLine(std::string& text, int32_t width, int32_t height)
{
    text += "an";
    AppendNumber(text, width);
    text += '|';
    AppendNumber(text, height);
}

TGameDataChange_Area_Place::TGameDataChange_Area_Place(int32_t x, int32_t y, int32_t typeID)
    : TGameDataChange_Area(LineOf<TGameDataChange_Area_Place>(x, y, typeID)), X(x), Y(y), TypeID(typeID)
{
}

void TGameDataChange_Area_Place::AppendLine(std::string& text, int32_t x, int32_t y, int32_t typeID)
{
    text += "ap";
    AppendNumber(text, x);
    text += '|';
    AppendNumber(text, y);
    text += '|';
    AppendNumber(text, typeID);
}

PGameDataChange ParseGameDataChange(const std::string& line)
{
    // Not an error: a text that ends in CRLF leaves an empty piece after its last line.
    if (line.empty())
        return nullptr;
    // Caught here because substr(2) below raises std::out_of_range for a single character.
    if (line.size() == 1) {
        LogUnknown(line);
        return nullptr;
    }
    const std::string code = line.substr(0, 2);
    std::string rest = line.substr(2);

    // Only the first "|" separates, and the rest is taken whole: "tn3|a|b" gives ID 3 and the name
    // "a|b".
    if (code == "tn" || code == "tp") {
        const int32_t id = StrToInt(TakeField(rest));
        if (code == "tn")
            return std::make_shared<TGameDataChange_Type_New>(id, rest);
        return std::make_shared<TGameDataChange_Type_Picture>(id, rest);
    }
    // For "th7|5|colorred" the two fields leave "colorred", which is cut after 5 bytes into
    // "color" and "red".
    if (code == "th") {
        const int32_t id = StrToInt(TakeField(rest));
        const int32_t length = StrToInt(TakeField(rest));
        // A negative length names nothing; a length past the end takes what is left.
        const size_t nameLength = std::min(size_t(std::max(length, 0)), rest.size());
        return std::make_shared<TGameDataChange_Type_Header>(id, rest.substr(0, nameLength),
                                                             rest.substr(nameLength));
    }
    if (code == "tr")
        return std::make_shared<TGameDataChange_Type_Remove>(StrToInt(rest));
    if (code == "tc")
        return std::make_shared<TGameDataChange_Type_Clear>();
    if (code == "an") {
        // Taken in a statement of its own, since TakeField shortens rest and the order in which
        // call arguments are evaluated is not fixed. The same holds for x and y below.
        const int32_t width = StrToInt(TakeField(rest));
        return std::make_shared<TGameDataChange_Area_New>(width, StrToInt(rest));
    }
    if (code == "ap") {
        const int32_t x = StrToInt(TakeField(rest));
        const int32_t y = StrToInt(TakeField(rest));
        return std::make_shared<TGameDataChange_Area_Place>(x, y, StrToInt(rest));
    }
    LogUnknown(line);
    return nullptr;
}

TGameDataChangeList::TGameDataChangeList(const std::string& text)
{
    AddFromText(text);
}

void TGameDataChangeList::Add(PGameDataChange record)
{
    // Drops the nullptr that the parser gives for an empty or unknown line, so items_ holds only
    // real records and AsText can use them unchecked.
    if (record)
        items_.push_back(std::move(record));
}

void TGameDataChangeList::AddFromText(const std::string& text)
{
    std::string rest = text;
    // With the line feeds gone, a carriage return alone ends a line; a line feed without one joins
    // its neighbours.
    std::erase(rest, '\n');
    size_t start = 0;
    for (;;) {
        const size_t cr = rest.find('\r', start);
        const size_t end = cr == std::string::npos ? rest.size() : cr;
        // The last piece runs to the end of the text and is parsed before the loop stops, so a
        // final line needs no CRLF: "tc\r\ntr3" gives two records.
        Add(ParseGameDataChange(Trim(rest.substr(start, end - start))));
        if (cr == std::string::npos)
            break;
        start = cr + 1;
    }
}

std::string TGameDataChangeList::AsText() const
{
    std::string text;
    // The last line gets its CRLF too, as in the snapshot text the world writes directly.
    for (const auto& record : items_)
        text += record->AsText() + CRLF;
    return text;
}
