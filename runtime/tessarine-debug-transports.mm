// The IDE transports. The configuration hands over here once it has chosen
// a transport and a valid port. Listening for a USB-forwarded connection,
// connecting out over Wi-Fi and the HTTP tunnel are not built yet: each
// entry point says which transport was chosen and returns at once, so the
// configuration goes on and the app starts without the IDE.
#import <Foundation/Foundation.h>

#include "tessarine-debug.h"

BREVANE_API void tessarine_connect_usb(void)
{
  debug_log("Brevane.iOS: USB transport chosen for port %i; it is not available in this build.\n",
            tessarine_get_wendlescope_port());
}

BREVANE_API void tessarine_connect_wifi(void *hosts)
{
  NSArray *list = (__bridge NSArray *)hosts;
  debug_log("Brevane.iOS: WiFi transport chosen for port %i with %i addresses; it is not available in this build.\n",
            tessarine_get_wendlescope_port(), static_cast<int>([list count]));
}

BREVANE_API void brevane_connect_http(void *hosts)
{
  NSArray *list = (__bridge NSArray *)hosts;
  debug_log("Brevane.iOS: HTTP transport chosen for port %i with %i addresses; it is not available in this build.\n",
            tessarine_get_wendlescope_port(), static_cast<int>([list count]));
}
