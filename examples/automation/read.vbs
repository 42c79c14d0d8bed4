' Reads a few items of an OPC DA server through ToviAuto.dll, then watches
' them: a group that is active and subscribed keeps each OPCItem's Value,
' Quality and TimeStamp current, and the script looks at them once a second
' (cscript offers scripts no event sinks, so this is how a script follows
' changes without reading from the server each time).
'
'   cscript //nologo read.vbs [ProgID [seconds]]
'
' Seconds 0 reads only. Updates come in while the script host lets COM
' deliver: on Windows during WScript.Sleep; Wine's cscript has no Sleep, and
' there they come in only with a server in a process of its own
' (OpcSim.DA3.Local), during the calls the script makes to it.
'
' ToviAuto.dll must be registered (regsvr32 ToviAuto.dll); the default server
' is the simulation server OpcSim.DA3 (regsvr32 OpcSim.dll).
Option Explicit
Dim ProgID : ProgID = "OpcSim.DA3"
Dim Seconds : Seconds = 3
If WScript.Arguments.Count > 0 Then ProgID = WScript.Arguments(0)
If WScript.Arguments.Count > 1 Then Seconds = CInt(WScript.Arguments(1))

Dim Server : Set Server = CreateObject("Tovi.OPCAutomation")
Server.Connect ProgID
WScript.Echo "Connected to " & Server.ServerName & ": " & Server.VendorInfo

Dim Group : Set Group = Server.OPCGroups.Add("Demo")
Group.UpdateRate = 250
Group.IsActive = True
Group.IsSubscribed = True

Dim Ids : Ids = Array("Dynamic.Ramp", "Dynamic.Sine", "Registers.ReadOnly", "Static.Real8")
Dim Items(3), I
For I = 0 To UBound(Ids)
  Set Items(I) = Group.OPCItems.AddItem(Ids(I), I + 1)
Next

WScript.Echo "Read from the device:"
Dim Value, Quality, Stamp
For I = 0 To UBound(Items)
  Items(I).Read 2, Value, Quality, Stamp  ' 2 = OPCDevice
  WScript.Echo "  " & Items(I).ItemID & " = " & Value & "   quality " & Quality & "   " & Stamp & " UTC"
Next

If Seconds = 0 Then
  Server.Disconnect
  WScript.Quit 0
End If

WScript.Echo "Subscribed, update rate " & Group.UpdateRate & " ms: the items' values, once a second"
Dim Round, Last, Changes : Changes = 0
Last = Items(0).Value
For Round = 1 To Seconds
  Wait 1
  Dim Line : Line = "  " & Round & "s:"
  For I = 0 To UBound(Items)
    Line = Line & "  " & Items(I).ItemID & "=" & Items(I).Value
  Next
  WScript.Echo Line
  If Items(0).Value <> Last Then Changes = Changes + 1
  Last = Items(0).Value
Next
WScript.Echo Items(0).ItemID & " changed in " & Changes & " of " & Seconds & " looks"

Server.Disconnect

' WScript.Sleep lets COM deliver while the script waits. Where the script host
' has no Sleep (Wine's cscript), the script waits by asking the server for
' its time: each call to a server in another process lets the host take in
' what arrived meanwhile.
Sub Wait(Secs)
  On Error Resume Next
  WScript.Sleep Secs * 1000
  If Err.Number = 0 Then Exit Sub
  On Error GoTo 0
  Dim T0 : T0 = Timer
  Dim Now_
  Do While Timer - T0 < Secs And Timer >= T0
    Now_ = Server.CurrentTime
  Loop
End Sub
