/*
 * QVD_SettingsHelpers.h - what the Ethernet and WiFi settings programs share:
 * the WiFi hardware test and the MAC address line.
 */
#ifndef QVD_SETTINGS_HELPERS_H
#define QVD_SETTINGS_HELPERS_H

// Ends the process with status 1, without closing or waiting, unless the
// device reports WiFi hardware; a failed read counts as none.
void ExitIfNoWifi(int handle);

// Reads the 8 bytes at the MAC register address and prints them as
// "NAME: xx:xx:...", after a failure message if the read fails.
void PrintMacAddress(int handle, const char* name, int address);

#endif
