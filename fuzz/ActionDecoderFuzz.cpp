// DecodeAction, the server's decoder of a request into an action. The input is the path
// rest, a line feed, then the body (a request target never holds a line feed). The
// decoder gives an action, none, or a conversion error, nothing else; an action it gives
// decodes again from its own request path and data to an equal action.
#include "FuzzSupport.h"

#include "Convert.h"
#include "uActions.h"

#include <string>

namespace {

std::string DataOf(const TAction& action)
{
    const auto* withData = dynamic_cast<const TAction__Data*>(&action);
    return withData ? withData->GetDataStr() : std::string();
}

std::string Describe(const TAction& action)
{
    return ActionToStr(&action) + " " + std::to_string(action.UserID) + " " + fuzz::Escaped(DataOf(action));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string pathRest = input.substr(0, split);
    const std::string body = split == std::string::npos ? std::string() : input.substr(split + 1);

    std::unique_ptr<TAction> action;
    try {
        action = DecodeAction(pathRest, body);
    } catch (const EConvertError&) {
        fuzz::FinishInput();
        return 0;
    }
    if (action) {
        FUZZ_CHECK(ActionToStr(action.get()) != "unknown", Describe(*action));
        if (auto* login = dynamic_cast<const TAction_Login*>(action.get()))
            FUZZ_CHECK(login->Nickname == body, "the nickname is not the body");
        std::unique_ptr<TAction> again = DecodeAction(action->GetRequestPath(), DataOf(*action));
        FUZZ_CHECK(again && Describe(*again) == Describe(*action),
                   Describe(*action) + " came back as " + (again ? Describe(*again) : "none"));
    }
    fuzz::FinishInput();
    return 0;
}
