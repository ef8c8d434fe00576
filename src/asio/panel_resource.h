// Resource and control ids of the settings panel; read by the resource compiler too, so it
// holds nothing but #define lines.
#pragma once

#define IDD_QAV_SETTINGS 101

#define IDC_QAV_BUFFER_SIZE 1001
#define IDC_QAV_LATENCY 1002
#define IDC_QAV_RATE 1003
#define IDC_QAV_MODE 1004
#define IDC_QAV_DEVICE 1005
#define IDC_QAV_VERSION 1006
