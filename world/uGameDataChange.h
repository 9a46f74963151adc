// The change records that carry every change of the world, their one-line text form (also
// written without a record, for the world's snapshot text) and its parser, and the change
// list that holds shared records. Records are immutable, so one record may stand in the
// lists of many threads; the lists themselves take no lock.
#pragma once

#include "uConsts.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Base of the family. The text form is computed once, when the record is built.
class TGameDataChange {
public:
    virtual ~TGameDataChange() = default;
    TGameDataChange(const TGameDataChange&) = delete;
    TGameDataChange& operator=(const TGameDataChange&) = delete;

    // The record's one line, without a line break.
    const std::string& AsText() const { return text_; }

protected:
    explicit TGameDataChange(std::string text) : text_(std::move(text)) {}

private:
    const std::string text_;
};

using PGameDataChange = std::shared_ptr<const TGameDataChange>;
// Receives every record an area type or the world emits.
using TGameDataChangeEvent = std::function<void(PGameDataChange)>;

// Changes of the area type registry.
class TGameDataChange_Type : public TGameDataChange {
protected:
    using TGameDataChange::TGameDataChange;
};

// "tn": an area type with this ID and name was registered and locked.
class TGameDataChange_Type_New : public TGameDataChange_Type {
public:
    TGameDataChange_Type_New(int32_t id, std::string name);
    // Appends the line of such a record to text without building one.
    static void AppendLine(std::string& text, int32_t id, const std::string& name);
    const int32_t ID;
    const std::string Name;
};

// "tp": the area type's picture (a colour number in decimal) was set.
class TGameDataChange_Type_Picture : public TGameDataChange_Type {
public:
    TGameDataChange_Type_Picture(int32_t id, std::string picture);
    static void AppendLine(std::string& text, int32_t id, const std::string& picture);
    const int32_t ID;
    const std::string Picture;
};

// "th": the area type's header HeaderName was set to HeaderValue.
class TGameDataChange_Type_Header : public TGameDataChange_Type {
public:
    TGameDataChange_Type_Header(int32_t id, std::string headerName, std::string headerValue);
    static void AppendLine(std::string& text, int32_t id, const std::string& headerName,
                           const std::string& headerValue);
    const int32_t ID;
    const std::string HeaderName;
    const std::string HeaderValue;
};

// "tr": the area type with this ID was removed.
class TGameDataChange_Type_Remove : public TGameDataChange_Type {
public:
    explicit TGameDataChange_Type_Remove(int32_t id);
    const int32_t ID;
};

// "tc": all area types were removed.
class TGameDataChange_Type_Clear : public TGameDataChange_Type {
public:
    TGameDataChange_Type_Clear();
};

// Changes of the grid.
class TGameDataChange_Area : public TGameDataChange {
protected:
    using TGameDataChange::TGameDataChange;
};

// "an": the grid was replaced by an empty grid of Width x Height cells.
class TGameDataChange_Area_New : public TGameDataChange_Area {
public:
    TGameDataChange_Area_New(int32_t width, int32_t height);
    static void AppendLine(std::string& text, int32_t width, int32_t height);
    const int32_t Width;
    const int32_t Height;
};

// "ap": cell (X, Y) now holds the area type ID TypeID (0 = empty).
class TGameDataChange_Area_Place : public TGameDataChange_Area {
public:
    TGameDataChange_Area_Place(int32_t x, int32_t y, int32_t typeID);
    static void AppendLine(std::string& text, int32_t x, int32_t y, int32_t typeID);
    const int32_t X;
    const int32_t Y;
    const int32_t TypeID;
};

// Appends the line of a Record made of parts, then CRLF: what the record's AsText and a
// line break would give, without building the record. The form of the world's
// each(std::type_identity<Record>(), parts...) walks.
template <class Record, class... Parts>
void AppendRecordLine(std::string& text, std::type_identity<Record>, const Parts&... parts)
{
    Record::AppendLine(text, parts...);
    text += CRLF;
}

// One trimmed line to a new record. Nothing for an empty line; a one-character line or
// an unknown code is logged ("ERROR: unknown ChangeType (...)") and gives nothing. A
// field that is not an integer raises EConvertError.
PGameDataChange ParseGameDataChange(const std::string& line);

// An ordered list of shared records; it holds them and never copies them.
class TGameDataChangeList {
public:
    TGameDataChangeList() = default;
    // An empty list, then AddFromText(text).
    explicit TGameDataChangeList(const std::string& text);

    // Appends the record; nothing is allowed and does nothing.
    void Add(PGameDataChange record);
    // Appends the records of the text's lines (CR separates lines, LF is dropped). An
    // EConvertError stops the parse; the records parsed before it stay in the list.
    void AddFromText(const std::string& text);
    void Clear() { items_.clear(); }
    int Count() const { return int(items_.size()); }
    // 0-based; an index outside 0..Count()-1 raises std::out_of_range.
    const PGameDataChange& Items(int index) const { return items_.at(size_t(index)); }
    // Each record's line followed by CRLF; the empty list gives the empty text.
    std::string AsText() const;

private:
    std::vector<PGameDataChange> items_;
};
