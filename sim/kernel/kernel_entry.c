/* The fixture's entry point. Because the driver imports kernel32, Wine's loader takes it for a
 * DLL and calls the entry point as DllMain when winedevice.exe loads it (the C and C++ runtimes
 * start there); the I/O manager then calls the same entry point as DriverEntry. The first
 * argument tells the two apart: DllMain gets the module's own base. */
extern char __ImageBase;
int __stdcall DllMainCRTStartup(void *module, unsigned long reason, void *reserved);
long __stdcall DriverEntry(void *driver, void *registry);
long __stdcall qavk_entry(void *first, void *second, void *third);

long __stdcall qavk_entry(void *first, void *second, void *third) {
    if (first == (void *)&__ImageBase) return DllMainCRTStartup(first, (unsigned long)(unsigned long long)second, third);
    return DriverEntry(first, second);
}
