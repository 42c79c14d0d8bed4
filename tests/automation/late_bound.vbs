' ToviAuto.dll as a script uses it: CreateObject by ProgID, every call by
' name through IDispatch. Prints "FAIL: <what>" for each check that does not
' hold and "DONE <checks>" at the end; the test program reads the output.
' Argument 0: the ProgID of the simulation server to connect to.
Option Explicit
Dim Checks : Checks = 0
Sub Check(Cond, What)
  Checks = Checks + 1
  If Not Cond Then WScript.Echo "FAIL: " & What
End Sub

' The checks run in Main: a runtime error ends Main, and the caller says
' which and after which check (this cscript prints no runtime errors itself).
Sub Main()

  Dim ProgID : ProgID = WScript.Arguments(0)
  Dim S : Set S = CreateObject("Tovi.OPCAutomation")
  Check S.ServerState = 6, "ServerState before Connect is OPCDisconnected"

  ' A failed call raises the standard's code with the library's text.
  On Error Resume Next
  S.Connect "No.Such.Server"
  Check Err.Number <> 0, "Connect to an unknown server fails"
  Check Len(Err.Description) > 0, "the failure has a text"
  Err.Clear
  Dim V : V = S.VendorInfo
  Check Err.Description = "Not connected to server", "VendorInfo before Connect: " & Err.Description
  Err.Clear
  On Error GoTo 0

  S.Connect ProgID, "localhost"
  S.ClientName = "late_bound.vbs"
  Check S.ServerState = 1, "ServerState after Connect is OPCRunning"
  Check S.ServerName = ProgID, "ServerName"
  Check TypeName(S.CurrentTime) = "Date", "CurrentTime is a Date"
  Check Len(S.GetErrorString(-1073479679)) > 0, "GetErrorString(OPCInvalidHandle)"

  ' Groups: defaults, Add with and without a name, the default member.
  S.OPCGroups.DefaultGroupUpdateRate = 250
  S.OPCGroups.DefaultGroupIsActive = True
  Dim G : Set G = S.OPCGroups.Add("Script")
  Dim G2 : Set G2 = S.OPCGroups.Add()
  Check S.OPCGroups.Count = 2, "two groups"
  Check S.OPCGroups("Script").Name = "Script", "OPCGroups(name)"
  Check S.OPCGroups(2).Name = G2.Name, "OPCGroups(index)"
  Check G.UpdateRate = 250, "the group took the default update rate"
  G.IsSubscribed = 1
  Check G.IsSubscribed, "IsSubscribed put as 1"

  ' Items: AddItem, the collection by index and For Each, Read with outputs.
  Dim I1 : Set I1 = G.OPCItems.AddItem("Registers.ReadOnly", 7)
  Dim I2 : Set I2 = G.OPCItems.AddItem("Registers.ReadWrite", 8)
  Check G.OPCItems.Count = 2, "two items"
  Check G.OPCItems(1).ItemID = "Registers.ReadOnly", "OPCItems(1)"
  Dim Item, Handles : Handles = ""
  For Each Item In G.OPCItems
    Handles = Handles & Item.ClientHandle & ";"
  Next
  Check Handles = "7;8;", "For Each over OPCItems: " & Handles
  Dim Value, Quality, Stamp
  I1.Read 2, Value, Quality, Stamp
  Check Value = 42, "Read value"
  Check Quality = 192, "Read quality"
  Check TypeName(Stamp) = "Date", "Read time stamp is a Date"
  I2.Write 123
  I2.Read 2
  Check I2.Value = 123, "Write then Read"
  Check I2 = 123, "Value is the default member"

  On Error Resume Next
  G.OPCItems.AddItem "No.Such.Item", 9
  Check Err.Number = -1073479673, "AddItem of an unknown item: OPCUnknownItemID, got " & Err.Number
  Err.Clear
  On Error GoTo 0

  ' The browser: the walk clients do with Count and Item(i).
  Dim B : Set B = S.CreateBrowser
  B.MoveToRoot
  B.ShowBranches
  Dim K, Found : Found = False
  For K = 1 To B.Count
    If B.Item(K) = "Registers" Then Found = True
  Next
  Check Found, "branch Registers at the root"
  B.MoveDown "Registers"
  B.ShowLeafs
  Check B.GetItemID("ReadOnly") = "Registers.ReadOnly", "GetItemID"
  B.MoveUp

  ' Removing and disconnecting: objects held afterwards fail cleanly.
  S.OPCGroups.Remove "Script"
  Check S.OPCGroups.Count = 1, "one group after Remove"
  On Error Resume Next
  V = G.Name
  Check Err.Number = -1073479679, "a removed group answers OPCInvalidHandle, got " & Err.Number
  Err.Clear
  On Error GoTo 0
  S.Disconnect
  Check S.ServerState = 6, "ServerState after Disconnect"

  ' Registered with /i:standard: the standard's ProgID reaches the same objects.
  Dim S2 : Set S2 = CreateObject("OPC.Automation.1")
  S2.Connect ProgID
  Check S2.ServerState = 1, "OPC.Automation.1 connects"
  S2.Disconnect
  WScript.Echo "DONE " & Checks
End Sub

On Error Resume Next
Main
If Err.Number <> 0 Then WScript.Echo "ERROR after " & Checks & " checks: " & Hex(Err.Number) & " " & Err.Description
On Error GoTo 0
