// The assembly's identity, for the library that Tavrel.csproj builds (a
// program that compiles Tavrel.cs into itself leaves this file out).
using System.Reflection;

[assembly: AssemblyTitle("Tavrel")]
[assembly: AssemblyDescription("How busy the machine is, from the tavrel module")]
[assembly: AssemblyProduct("tavrel")]
[assembly: AssemblyCompany("The tavrel developers")]
[assembly: AssemblyCopyright("Copyright (c) 2026 The tavrel developers; MIT License")]
[assembly: AssemblyVersion(Tavrel.UsageMonitor.Version)]
[assembly: AssemblyFileVersion(Tavrel.UsageMonitor.Version)]
