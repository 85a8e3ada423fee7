  <label for="range">Range
   <select id="range" name="range">
    <option value="0">Today</option>
    <option value="4">Last 7 days</option>
    <option value="5">Last month</option>
    <option value="6">Last 3 months</option>
    <option value="7">Last 6 months</option>
    <option value="8">Last 12 months</option>
    <option value="10">Everything recorded</option>
   </select></label>
