select id from blocks where schedule_id = {%1} and ddb_id = {%2} and ddb_owner = {%3} order by id limit 1
