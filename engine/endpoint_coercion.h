#pragma once

// Turning dynamic values into the raw bytes a performer accepts, and reading
// raw output data back as values.
//
// A performer takes input data only laid out exactly as one of the endpoint's
// declared data types. For every input endpoint the list keeps, per data type,
// a view into one shared conversion area; a posted value either matches a type
// exactly (its own bytes are used) or is converted into the area through that
// view. For every output endpoint it keeps one view per data type that is
// pointed at raw record data when an output event is read back.
//
// Thread rules: the list is built once, then only read, except for the shared
// conversion area, which every conversion and every output read-back writes.
// Conversions that use the area must not run on two threads at once, and a
// result that points into the area must be copied before the next conversion.
// Exact type matches never touch the area.

#include "engine/endpoint_details.h"
#include "engine/engine.h"
#include "kit/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trel
{

class EndpointTypeCoercionHelperList
{
public:
    EndpointTypeCoercionHelperList();
    ~EndpointTypeCoercionHelperList();

    EndpointTypeCoercionHelperList (const EndpointTypeCoercionHelperList&) = delete;
    EndpointTypeCoercionHelperList& operator= (const EndpointTypeCoercionHelperList&) = delete;

    //==============================================================================
    /// Lends a performer's string handles to value views. Strings cannot be sent to
    /// a performer, so every string maps to handle 0.
    struct Dictionary : public kit::value::StringDictionary
    {
        Dictionary() = default;
        ~Dictionary() override = default;

        Handle getHandleForString (std::string_view) override;
        /// The performer's text for the handle; empty when there is no performer
        /// or it has none.
        std::string_view getStringForHandle (Handle) const override;

        Performer performer;
    };

    /// The answer of a conversion. `data` points at the value's own bytes (exact
    /// match) or into the conversion area, valid until the next conversion.
    struct CoercionResult
    {
        const void* data = nullptr;
        uint32_t dataSize = 0;
        bool ok = false;
        uint32_t typeIndex = 0;
    };

    /// One data type of an input endpoint with its view into the conversion area.
    struct ScratchSpace
    {
        kit::value::Type type;
        kit::value::ValueView view;
        uint32_t dataSize = 0;

        /// Converts `source` into `target` (of another type); returns whether the
        /// target now holds the converted value. On failure the target's bytes may
        /// be partly written. String sources without a dictionary throw the kit's
        /// value error.
        static bool coerceToTargetType (kit::value::ValueView& target, const kit::value::ValueView& source);

        /// The integer rule of the conversion: numbers converted (floats truncated
        /// toward zero, saturating; NaN gives 0), a bool as 0 or 1, a string read as
        /// a base-10 integer from its start (0 when it holds none), anything else 0.
        template <typename IntType>
        static IntType getInt (const kit::value::ValueView& source);
    };

    struct InputEndpoint
    {
        std::string endpointID;
        EndpointType endpointType = EndpointType::stream;
        std::vector<ScratchSpace> scratch;

        /// Finds a data type the value matches exactly (no copy), else the first
        /// one it converts to (into the conversion area).
        CoercionResult coerceValueToMatchingType (const kit::value::ValueView&);
    };

    struct OutputEntry
    {
        std::string endpointID;
        EndpointType endpointType = EndpointType::stream;
        std::vector<kit::value::ValueView> views;
    };

    //==============================================================================
    /// Builds the tables from an engine's endpoint lists; handles come from the
    /// engine's getEndpointHandle when it is loaded, else 0.
    void initialise (const Engine&);

    /// Builds the tables from two endpoint lists, asking `getHandle` for the
    /// handle of every endpoint ID.
    void initialise (const EndpointDetailsList& inputs,
                     const EndpointDetailsList& outputs,
                     const std::function<EndpointHandle (std::string_view endpointID)>& getHandle);

    /// Maps a handle to the first input with that ID, else the first output with
    /// it; a handle that was mapped before is moved to the new entry. An ID that
    /// no entry has maps nothing.
    void addMapping (std::string_view endpointID, EndpointHandle);

    /// Converts a value for the input endpoint of that handle, which must be of
    /// the given kind. An event value that is an object with an empty class name
    /// and a string member "_type" is first rebuilt as an object of that class.
    CoercionResult coerceValueToMatchingType (EndpointHandle, const kit::value::ValueView&, EndpointType);

    /// The input endpoint of a handle, or null.
    const InputEndpoint* findInput (EndpointHandle) const;
    InputEndpoint* findInput (EndpointHandle);
    /// The output entry of a handle, or null.
    const OutputEntry* findOutput (EndpointHandle) const;

    /// Points the output view of that handle and type index at `data` and returns
    /// it; null when the handle has no output entry or the index is out of range.
    const kit::value::ValueView* getOutputView (EndpointHandle, uint32_t typeIndex, const void* data);

    /// The view type of a data type: the type itself below 2 frames, else an array
    /// of that many elements of it.
    static kit::value::Type getViewType (const kit::value::Type&, uint32_t numFrames);

    /// Frames of stream data the tables hold room for.
    static constexpr uint32_t streamFrames = 512;

    //==============================================================================
    std::vector<InputEndpoint> inputs;
    std::unordered_map<EndpointHandle, size_t> inputsByHandle;
    std::vector<OutputEntry> outputs;
    std::unordered_map<EndpointHandle, size_t> outputsByHandle;
    std::vector<uint8_t> conversionArea;
    std::unique_ptr<Dictionary> dictionary;

private:
    CoercionResult copyIntoConversionArea (CoercionResult);
};

} // namespace trel
