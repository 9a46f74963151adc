// Helpers of the world tests: a record's class and fields read from its members (not
// from its text), and a recorder for the records an area type or the world emits.
#pragma once

#include "uGameDataChange.h"

#include <string>
#include <typeinfo>
#include <vector>

inline std::string Fields(const TGameDataChange& r)
{
    auto n = [](int32_t v) { return std::to_string(v); };
    if (auto* c = dynamic_cast<const TGameDataChange_Type_New*>(&r))
        return "Type_New ID=" + n(c->ID) + " Name=[" + c->Name + "]";
    if (auto* c = dynamic_cast<const TGameDataChange_Type_Picture*>(&r))
        return "Type_Picture ID=" + n(c->ID) + " Picture=[" + c->Picture + "]";
    if (auto* c = dynamic_cast<const TGameDataChange_Type_Header*>(&r))
        return "Type_Header ID=" + n(c->ID) + " HeaderName=[" + c->HeaderName + "] HeaderValue=[" + c->HeaderValue
               + "]";
    if (auto* c = dynamic_cast<const TGameDataChange_Type_Remove*>(&r))
        return "Type_Remove ID=" + n(c->ID);
    if (dynamic_cast<const TGameDataChange_Type_Clear*>(&r))
        return "Type_Clear";
    if (auto* c = dynamic_cast<const TGameDataChange_Area_New*>(&r))
        return "Area_New Width=" + n(c->Width) + " Height=" + n(c->Height);
    if (auto* c = dynamic_cast<const TGameDataChange_Area_Place*>(&r))
        return "Area_Place X=" + n(c->X) + " Y=" + n(c->Y) + " TypeID=" + n(c->TypeID);
    return std::string("unknown ") + typeid(r).name();
}

inline std::vector<std::string> FieldsOf(const TGameDataChangeList& list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(Fields(*list.Items(i)));
    return out;
}

inline std::vector<std::string> TextsOf(const TGameDataChangeList& list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Items(i)->AsText());
    return out;
}

// Collects the text of every record handed to Event().
struct ChangeRecorder {
    std::vector<std::string> texts;
    TGameDataChangeEvent Event()
    {
        return [this](PGameDataChange record) { texts.push_back(record->AsText()); };
    }
};
