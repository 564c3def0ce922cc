// A device-path-to-text protocol for the fake firmware. By default it converts the node kinds the tests
// build into UEFI's text form (nodes joined by "/", instances by ","); it can instead be told to answer
// an empty string, null, or a given text. Every text it returns is a pool block of EfiBootServicesData
// that the caller must free, counted by the firmware like any other.
#pragma once

#include <string>
#include <vector>

#include "fakefw.h"

namespace fakefw {

class FakeDevicePathToText {
public:
        enum class Answer { CONVERT, EMPTY, NONE, GIVEN };

        // Installs the protocol on a new firmware handle; gone again with the object. One at a time.
        explicit FakeDevicePathToText(Firmware &fw);
        FakeDevicePathToText(const FakeDevicePathToText &) = delete;
        ~FakeDevicePathToText();

        // The text CONVERT gives for a whole path, or for one node.
        static std::u16string path_text(const EFI_DEVICE_PATH_PROTOCOL *dp);
        static std::u16string node_text(const EFI_DEVICE_PATH_PROTOCOL *node);

        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL proto{};
        Answer answer = Answer::CONVERT;
        std::u16string given; // the text of Answer::GIVEN

        struct Call {
                const EFI_DEVICE_PATH_PROTOCOL *path;
                bool whole_path; // ConvertDevicePathToText, not ConvertDeviceNodeToText
                BOOLEAN display_only, allow_shortcuts;
        };
        std::vector<Call> calls;

        // internal
        CHAR16 *answer_for(const EFI_DEVICE_PATH_PROTOCOL *dp, bool whole_path, BOOLEAN display_only,
                           BOOLEAN allow_shortcuts);

private:
        Firmware &fw_;
        EFI_HANDLE handle_ = nullptr;
};

} // namespace fakefw
