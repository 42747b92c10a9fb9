// Functions on a short MIDI message packed into one integer:
// byte0 * 65536 + byte1 * 256 + byte2 (status byte in bits 16 to 23).

export function getByte0 (message)           { return (message >> 16) & 0xff; }
export function getByte1 (message)           { return (message >> 8) & 0xff; }
export function getByte2 (message)           { return message & 0xff; }

export function getChannel0to15 (message)    { return getByte0 (message) & 0x0f; }
export function getChannel1to16 (message)    { return getChannel0to15 (message) + 1; }

const channelMessageSizes = [3, 3, 3, 3, 2, 2, 3];   // 0x8n to 0xEn
const systemMessageSizes  = [1, 2, 3, 2];            // 0xF0 to 0xF3, then 1

/** The number of bytes the status byte calls for; 0 when byte 0 is not a status byte. */
export function getMessageSize (message)
{
    const status = getByte0 (message);

    if (status < 0x80)
        return 0;

    if (status < 0xf0)
        return channelMessageSizes[(status >> 4) - 8];

    return systemMessageSizes[status - 0xf0] ?? 1;
}

function hasStatusGroup (message, group)      { return (getByte0 (message) & 0xf0) === group; }

export function isNoteOn (message)            { return hasStatusGroup (message, 0x90) && getVelocity (message) !== 0; }
export function isNoteOff (message)           { return hasStatusGroup (message, 0x80) || (hasStatusGroup (message, 0x90) && getVelocity (message) === 0); }
export function getNoteNumber (message)       { return getByte1 (message); }
export function getVelocity (message)         { return getByte2 (message); }

export function isProgramChange (message)     { return hasStatusGroup (message, 0xc0); }
export function getProgramChangeNumber (message) { return getByte1 (message); }

export function isPitchWheel (message)        { return hasStatusGroup (message, 0xe0); }
export function getPitchWheelValue (message)  { return getByte1 (message) | (getByte2 (message) << 7); }

export function isAftertouch (message)        { return hasStatusGroup (message, 0xa0); }
export function getAfterTouchValue (message)  { return getByte2 (message); }

export function isChannelPressure (message)   { return hasStatusGroup (message, 0xd0); }
export function getChannelPressureValue (message) { return getByte1 (message); }

export function isController (message)        { return hasStatusGroup (message, 0xb0); }
export function getControllerNumber (message) { return getByte1 (message); }
export function getControllerValue (message)  { return getByte2 (message); }
export function isControllerNumber (message, number) { return isController (message) && getControllerNumber (message) === number; }
export function isAllNotesOff (message)       { return isControllerNumber (message, 123); }
export function isAllSoundOff (message)       { return isControllerNumber (message, 120); }

export function isQuarterFrame (message)      { return getByte0 (message) === 0xf1; }
export function getQuarterFrameSequenceNumber (message) { return getByte1 (message) >> 4; }
export function getQuarterFrameValue (message) { return getByte1 (message) & 0x0f; }
export function isClock (message)             { return getByte0 (message) === 0xf8; }
export function isStart (message)             { return getByte0 (message) === 0xfa; }
export function isContinue (message)          { return getByte0 (message) === 0xfb; }
export function isStop (message)              { return getByte0 (message) === 0xfc; }
export function isActiveSense (message)       { return getByte0 (message) === 0xfe; }
export function isMetaEvent (message)         { return getByte0 (message) === 0xff; }
export function getMetaEventType (message)    { return getByte1 (message); }
export function isSongPositionPointer (message) { return getByte0 (message) === 0xf2; }
export function getSongPositionPointerValue (message) { return getByte1 (message) | (getByte2 (message) << 7); }

const sharpNames = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"];
const flatNames  = ["C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"];
const naturals   = [true, false, true, false, true, true, false, true, false, true, false, true];

export function getChromaticScaleIndex (note) { return note % 12; }

export function getOctaveNumber (note, octaveForMiddleC = 3)
{
    return ((Math.floor (note / 12) + octaveForMiddleC) % 256) - 5;
}

export function getNoteName (note)            { return sharpNames[getChromaticScaleIndex (note)]; }
export function getNoteNameWithSharps (note)  { return sharpNames[getChromaticScaleIndex (note)]; }
export function getNoteNameWithFlats (note)   { return flatNames[getChromaticScaleIndex (note)]; }
export function getNoteNameWithOctaveNumber (note) { return getNoteName (note) + getOctaveNumber (note); }
export function isNatural (note)              { return naturals[getChromaticScaleIndex (note)]; }
export function isAccidental (note)           { return ! isNatural (note); }

/** The message's bytes as two lower-case hex digits each, separated by spaces. */
export function printHexMIDIData (message)
{
    const size = getMessageSize (message);

    if (size === 0)
        return "[empty]";

    const bytes = [getByte0 (message), getByte1 (message), getByte2 (message)].slice (0, size);
    return bytes.map ((b) => b.toString (16).padStart (2, "0")).join (" ");
}

/** A one-line human-readable description of the message. */
export function getMIDIDescription (message)
{
    const channelText = () => " Channel " + getChannel1to16 (message);
    const noteText = () => getNoteNameWithOctaveNumber (getNoteNumber (message));

    if (isNoteOn (message))          return "Note-On:  " + noteText() + channelText() + "  Velocity " + getVelocity (message);
    if (isNoteOff (message))         return "Note-Off: " + noteText() + channelText() + "  Velocity " + getVelocity (message);
    if (isAftertouch (message))      return "Aftertouch: " + noteText() + channelText() + ": " + getAfterTouchValue (message);
    if (isPitchWheel (message))      return "Pitch wheel: " + getPitchWheelValue (message) + channelText();
    if (isChannelPressure (message)) return "Channel pressure: " + getChannelPressureValue (message) + channelText();
    if (isAllNotesOff (message))     return "All notes off:" + channelText();
    if (isAllSoundOff (message))     return "All sound off:" + channelText();
    if (isController (message))      return "Controller:" + channelText() + ": " + getControllerName (getControllerNumber (message)) + " = " + getControllerValue (message);
    if (isProgramChange (message))   return "Program change: " + getProgramChangeNumber (message) + channelText();
    if (isQuarterFrame (message))    return "Quarter-frame: " + getQuarterFrameSequenceNumber (message) + " = " + getQuarterFrameValue (message);
    if (isClock (message))           return "Clock";
    if (isStart (message))           return "Start";
    if (isContinue (message))        return "Continue";
    if (isStop (message))            return "Stop";
    if (isMetaEvent (message))       return "Meta-event: type " + getMetaEventType (message);
    if (isSongPositionPointer (message)) return "Song Position: " + getSongPositionPointerValue (message);

    return printHexMIDIData (message);
}

const controllerNames = new Map ([
    [0, "Bank Select"], [1, "Modulation Wheel (coarse)"], [2, "Breath controller (coarse)"],
    [4, "Foot Pedal (coarse)"], [5, "Portamento Time (coarse)"], [6, "Data Entry (coarse)"],
    [7, "Volume (coarse)"], [8, "Balance (coarse)"], [10, "Pan position (coarse)"],
    [11, "Expression (coarse)"], [12, "Effect Control 1 (coarse)"], [13, "Effect Control 2 (coarse)"],
    [16, "General Purpose Slider 1"], [17, "General Purpose Slider 2"],
    [18, "General Purpose Slider 3"], [19, "General Purpose Slider 4"],
    [32, "Bank Select (fine)"], [33, "Modulation Wheel (fine)"], [34, "Breath controller (fine)"],
    [36, "Foot Pedal (fine)"], [37, "Portamento Time (fine)"], [38, "Data Entry (fine)"],
    [39, "Volume (fine)"], [40, "Balance (fine)"], [42, "Pan position (fine)"],
    [43, "Expression (fine)"], [44, "Effect Control 1 (fine)"], [45, "Effect Control 2 (fine)"],
    [64, "Hold Pedal"], [65, "Portamento"], [66, "Sustenuto Pedal"], [67, "Soft Pedal"],
    [68, "Legato Pedal"], [69, "Hold 2 Pedal"], [70, "Sound Variation"], [71, "Sound Timbre"],
    [72, "Sound Release Time"], [73, "Sound Attack Time"], [74, "Sound Brightness"],
    [75, "Sound Control 6"], [76, "Sound Control 7"], [77, "Sound Control 8"],
    [78, "Sound Control 9"], [79, "Sound Control 10"],
    [80, "General Purpose Button 1"], [81, "General Purpose Button 2"],
    [82, "General Purpose Button 3"], [83, "General Purpose Button 4"],
    [91, "Reverb Level"], [92, "Tremolo Level"], [93, "Chorus Level"], [94, "Celeste Level"],
    [95, "Phaser Level"], [96, "Data Button increment"], [97, "Data Button decrement"],
    [98, "Non-registered Parameter (fine)"], [99, "Non-registered Parameter (coarse)"],
    [100, "Registered Parameter (fine)"], [101, "Registered Parameter (coarse)"],
    [120, "All Sound Off"], [121, "All Controllers Off"], [122, "Local Keyboard"],
    [123, "All Notes Off"], [124, "Omni Mode Off"], [125, "Omni Mode On"],
    [126, "Mono Operation"], [127, "Poly Operation"],
]);

/** The MIDI standard's name of a controller number, or the number as text. */
export function getControllerName (controllerNumber)
{
    return controllerNames.get (controllerNumber) ?? String (controllerNumber);
}
