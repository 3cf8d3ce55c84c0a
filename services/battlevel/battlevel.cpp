// battlevel: asks the media server to print the battery level (arguments are
// ignored).
#include "mosk_audio.h"

int main() {
    AUD_MT_PrintBatteryLevel();
    return 0;
}
