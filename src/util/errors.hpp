#pragma once
// The error types whose message is shown to the user unchanged. Anything else
// that escapes to a boundary is a fault: logged with its context, status 500.
#include <stdexcept>
#include <string>

namespace zandrel {

struct UserError : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The class name used where a boundary reports "Type: message".
    virtual const char* type_name() const noexcept { return "UserError"; }
};

#define ZANDREL_USER_ERROR(Name)                                              \
    struct Name : UserError {                                                  \
        using UserError::UserError;                                            \
        const char* type_name() const noexcept override { return #Name; }      \
    }

ZANDREL_USER_ERROR(TallyError);
ZANDREL_USER_ERROR(AgentError);
ZANDREL_USER_ERROR(EntryError);
ZANDREL_USER_ERROR(ToolError);
// An invalid value: settings validation, the removed-companies list, the
// "Data from" store and the refusal of the INI writer.
ZANDREL_USER_ERROR(ValidationError);

#undef ZANDREL_USER_ERROR

}  // namespace zandrel
