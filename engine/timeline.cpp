/*
 * Builds the four timeline event objects once, giving every member its type and a zero value, so
 * that posting only overwrites members in place.
 */
#include "engine/timeline.h"

namespace trel
{

TimelineEventGenerator::TimelineEventGenerator()
    : timeSignature (kit::value::createObject ("TimeSignature")),
      tempo (kit::value::createObject ("Tempo")),
      transportState (kit::value::createObject ("TransportState")),
      position (kit::value::createObject ("Position"))
{
    // These member types must match the casts postFromHostPosition uses when setting each member.
    timeSignature.addMember ("numerator", int32_t (0));
    timeSignature.addMember ("denominator", int32_t (0));
    tempo.addMember ("bpm", 0.0f);
    transportState.addMember ("flags", int32_t (0));
    position.addMember ("frameIndex", int64_t (0));
    position.addMember ("quarterNote", 0.0);
    position.addMember ("barStartQuarterNote", 0.0);
}

} // namespace trel
